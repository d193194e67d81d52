// The duckdb command in tools/: its command line, exit statuses and JSON output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const tool = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'duckdb');

function run(...args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'fen-duckdb-'));
  return { db: join(dir, 'test.duckdb'), done: () => rmSync(dir, { recursive: true, force: true }) };
}

test('statements run, DDL prints nothing, queries print JSON rows with exact values', () => {
  const s = scratch();
  try {
    const ddl = run(s.db, '-c', "CREATE TABLE t AS SELECT 9223372036854775807::BIGINT AS big, " +
      "(-9223372036854775808)::BIGINT AS small, 3.0::DOUBLE AS d, 0.1::DOUBLE AS tenth, " +
      "'it''s \"x\"' AS s, TIMESTAMPTZ '2024-01-02 03:04:05+00' AS ts, NULL::INTEGER AS n, " +
      "[1, 2] AS l, {'m': 1, 'r': 2} AS st, true AS b, 'NaN'::DOUBLE AS nan");
    assert.equal(ddl.status, 0, ddl.err);
    assert.equal(ddl.out, '');
    assert.ok(existsSync(s.db));
    const q = run('-json', '-readonly', s.db, '-c', 'SELECT * FROM t');
    assert.equal(q.status, 0, q.err);
    assert.equal(q.out, '[\n{"big":9223372036854775807,"small":-9223372036854775808,"d":3.0,' +
      '"tenth":0.1,"s":"it\'s \\"x\\"","ts":"2024-01-02 03:04:05+00","n":null,"l":[1,2],' +
      '"st":{"m":1,"r":2},"b":true,"nan":"NaN"}\n]\n');
    const several = run('-json', s.db, '-c', 'CREATE TABLE u(a INT); INSERT INTO u VALUES (1), (2); SELECT sum(a) AS s FROM u');
    assert.equal(several.status, 0, several.err);
    assert.equal(several.out, '[\n{"s":3}\n]\n');
    const empty = run('-json', s.db, '-c', 'SELECT * FROM u WHERE a > 5');
    assert.equal(empty.status, 0);
    assert.equal(empty.out, '');
  } finally {
    s.done();
  }
});

test('a rejected statement exits 1 with the database message', () => {
  const s = scratch();
  try {
    const bad = run(s.db, '-c', 'SELEC 1');
    assert.equal(bad.status, 1);
    assert.match(bad.err, /Parser Error: syntax error at or near "SELEC"/);
    assert.equal(run(s.db, '-c', 'CREATE TABLE t(a INT)').status, 0);
    const ro = run('-readonly', s.db, '-c', 'INSERT INTO t VALUES (1)');
    assert.equal(ro.status, 1);
    assert.match(ro.err, /read-only/);
    const missing = run(s.db, '-c', 'SELECT * FROM nowhere');
    assert.equal(missing.status, 1);
    assert.match(missing.err, /nowhere/);
  } finally {
    s.done();
  }
});

test('a bad command line exits 2', () => {
  for (const args of [[], ['db'], ['-c', 'SELECT 1'], ['-bogus', 'db', '-c', 'SELECT 1'], ['db', '-c']]) {
    const r = run(...args);
    assert.equal(r.status, 2, JSON.stringify(args));
    assert.match(r.err, /usage: duckdb/);
  }
});
