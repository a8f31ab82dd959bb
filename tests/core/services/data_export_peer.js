// Seeds a keyed database with SQLCipher 4 (the npm package @journeyapps/sqlcipher
// that `./dev setup` installs), for the export test.
//
//   node data_export_peer.js <database path> <64 hex digit key> <SQL file>
//
// Runs the SQL file's statements in one transaction and prints {} on success
// or {"error": message}.
'use strict';

const fs = require('fs');
const sqlite3 = require('@journeyapps/sqlcipher');

const [path, keyHex, sqlFile] = process.argv.slice(2);

function promised(db, method, sql) {
  return new Promise((resolve, reject) => {
    db[method](sql, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

async function main() {
  const db = new sqlite3.Database(path);
  const exec = (sql) => promised(db, 'exec', sql);
  await exec(`PRAGMA key = "x'${keyHex}'"; PRAGMA busy_timeout = 10000;`);
  await exec('BEGIN IMMEDIATE;' + fs.readFileSync(sqlFile, 'utf8') + 'COMMIT;');
  await new Promise((resolve) => db.close(resolve));
  return {};
}

main().then(
  (result) => console.log(JSON.stringify(result)),
  (err) => console.log(JSON.stringify({ error: err.message })),
);
