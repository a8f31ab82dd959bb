// A SQLCipher 4 peer for the interoperability test: the npm package
// @journeyapps/sqlcipher (SQLCipher 4 community) that `./dev setup` installs.
//
//   node sqlcipher_peer.js <command> <database path> <64 hex digit key>
//
// Commands:
//   create-wal, create-delete  write the standard table and close cleanly
//   create-hot-wal             commit the table, then exit with the log hot
//   create-hot-journal         commit the table, start a large update that
//                              spills to the file, then exit mid-transaction
//   read                       print a JSON summary (checks and content)
// Errors are printed as {"error": message} with exit status 0, so the test
// can compare them.
'use strict';

const sqlite3 = require('@journeyapps/sqlcipher');

const [command, path, keyHex] = process.argv.slice(2);

const fill = `
  CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, big BLOB);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
    INSERT INTO t SELECT i, 'row ' || i || ' ' || hex(i * 7919), zeroblob(100 + (i * 37) % 5000) FROM n;
  CREATE INDEX t_body ON t(body);`;
const summary = `SELECT count(*) AS count, sum(id) AS ids, sum(length(body)) AS body_bytes,
  sum(length(big)) AS big_bytes, min(body) AS min_body, max(body) AS max_body FROM t`;
const spill = 'PRAGMA cache_size = 5; BEGIN IMMEDIATE; UPDATE t SET body = \'gone\', big = zeroblob(7);';

function promised(db, method, sql) {
  return new Promise((resolve, reject) => {
    db[method](sql, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

async function main() {
  const db = new sqlite3.Database(path);
  const exec = (sql) => promised(db, 'exec', sql);
  const all = (sql) => promised(db, 'all', sql);
  await exec(`PRAGMA key = "x'${keyHex}'";`);
  switch (command) {
    case 'create-wal':
    case 'create-delete':
      await exec(`PRAGMA journal_mode = ${command === 'create-wal' ? 'WAL' : 'DELETE'};` + fill);
      await new Promise((resolve) => db.close(resolve));
      return {};
    case 'create-hot-wal':
      await exec('PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;' + fill);
      await exec("INSERT INTO t(body) VALUES ('last commit');");
      console.log('{}');
      process.exit(0);
      break;
    case 'create-hot-journal':
      await exec('PRAGMA journal_mode = DELETE;' + fill);
      await exec(spill);
      console.log('{}');
      process.exit(0);
      break;
    case 'read': {
      const cipherCheck = await all('PRAGMA cipher_integrity_check');
      const integrity = await all('PRAGMA integrity_check');
      const rows = await all(summary);
      await new Promise((resolve) => db.close(resolve));
      return {
        cipher_integrity: cipherCheck.map((r) => Object.values(r)[0]),
        integrity: integrity.map((r) => r.integrity_check).join('; '),
        ...rows[0],
      };
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
  return {};
}

main().then(
  (result) => console.log(JSON.stringify(result)),
  (err) => console.log(JSON.stringify({ error: err.message })),
);
