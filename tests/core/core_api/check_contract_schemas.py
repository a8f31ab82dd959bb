"""Checks a Core API contract bundle with a JSON Schema draft 2020-12 validator.

    check_contract_schemas.py BUNDLE [INSTANCES]

Every root schema of BUNDLE (control schemas, command params and results,
event selectors and payloads) must declare draft 2020-12 and be valid under
its meta-schema. INSTANCES, when given, is a JSON array of
{"schema": "<section>/<name>[/<member>]", "instance": ..., "valid": bool};
each instance must validate (or fail to) as stated, with every `$ref`
resolving inside its root. Prints one line per problem; exits 1 on any.
"""

import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError


def roots(bundle):
    for name, schema in bundle["controlSchemas"].items():
        yield f"controlSchemas/{name}", schema
    for command, entry in bundle["commands"].items():
        for member in ("paramsSchema", "resultSchema"):
            yield f"commands/{command}/{member}", entry[member]
    for event, entry in bundle["events"].items():
        for member in ("selectorSchema", "payloadSchema"):
            yield f"events/{event}/{member}", entry[member]


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        bundle = json.load(f)
    draft = Draft202012Validator.META_SCHEMA["$id"]
    problems = []
    schemas = dict(roots(bundle))
    for where, schema in schemas.items():
        if schema.get("$schema") != draft:
            problems.append(f"{where}: $schema is not {draft}")
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as e:
            problems.append(f"{where}: {e.message}")
    checked = 0
    if len(argv) > 2:
        with open(argv[2], encoding="utf-8") as f:
            cases = json.load(f)
        for case in cases:
            where = case["schema"]
            if where not in schemas:
                problems.append(f"{where}: no such root schema")
                continue
            try:
                valid = Draft202012Validator(schemas[where]).is_valid(case["instance"])
            except Exception as e:  # an unresolvable reference, for one
                problems.append(f"{where}: {type(e).__name__}: {e}")
                continue
            checked += 1
            if valid != case["valid"]:
                expected = "valid" if case["valid"] else "invalid"
                problems.append(f"{where}: instance should be {expected}: {json.dumps(case['instance'])[:200]}")
    for p in problems:
        print(p)
    print(f"{len(schemas)} root schemas and {checked} instances checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
