// `fen lsp` as an editor meets it: a real protocol client (vscode-jsonrpc) over the child's
// standard streams for the sessions, and raw frames written straight to its input for the
// framing errors. FEN_BINARY names the program under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'tools', 'package.json'));
const rpc = require('vscode-jsonrpc/node');
const fen = process.env.FEN_BINARY || join(root, 'build', 'asan', 'src', 'cmd', 'fen', 'fen');

// The scenario the sessions edit. Line 2 and the first event's line hold characters outside
// the basic plane, so UTF-16 and UTF-8 positions differ there.
const SCENARIO = [
  'type: fenwold_scenario',
  'name: shop',
  'metadata: {display_name: "Café 😀", tagline: corner}',
  'state_machines:',
  '  Customer:  # clients é😀',
  '    init_state: browsing',
  '    spawn:',
  '      seed: 2',
  '      min_active: 3',
  '    fields:',
  '      counters:',
  '        - name: visits',
  '        - name: orders',
  '    states:',
  '      browsing:',
  '        events:',
  '          - {name: "é😀", actions: [{type: transition, state: gone}]}',
  '          - name: look',
  '            actions:',
  '              - type: update',
  '                field: visits',
  '                operator: add',
  '                value: 1',
  '        probabilities: [[0.2, 0.3, 0.5]]',
  '      gone:',
  '        terminal: true',
  '      lost:',
  '        terminal: true',
  '',
].join('\n');
const LINES = SCENARIO.split('\n');

// The editor position of the first `needle` on line `line` (0-based), plus `offset` characters,
// in the given encoding.
function pos(line, needle, enc, offset = 0) {
  const text = LINES[line];
  const at = text.indexOf(needle);
  assert.ok(at >= 0, `${needle} on line ${line}`);
  const before = text.slice(0, at + offset);
  return { line, character: enc === 'utf-8' ? Buffer.byteLength(before, 'utf8') : before.length };
}

function start() {
  const child = spawn(fen, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const conn = rpc.createMessageConnection(
    new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
  const published = [];
  conn.onNotification('textDocument/publishDiagnostics', (p) => {
    published.push({ ...p, at: Date.now() });
  });
  conn.listen();
  return {
    child, conn, published, exited, stderr: () => stderr,
    async stop() {
      await conn.sendRequest('shutdown');
      await conn.sendNotification('exit');
      const code = await exited;
      conn.dispose();
      return code;
    },
  };
}

async function waitFor(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = pred();
    if (v) return v;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function initialize(s, encodings) {
  const params = { processId: null, rootUri: null, capabilities: {} };
  if (encodings) params.capabilities.general = { positionEncodings: encodings };
  return s.conn.sendRequest('initialize', params);
}

function open(s, uri, text, version = 1) {
  return s.conn.sendNotification('textDocument/didOpen',
    { textDocument: { uri, languageId: 'yaml', version, text } });
}

function change(s, uri, version, contentChanges) {
  return s.conn.sendNotification('textDocument/didChange',
    { textDocument: { uri, version }, contentChanges });
}

const forURI = (s, uri) => s.published.filter((p) => p.uri === uri);

test('initialize negotiates the position encoding and states the capabilities', async () => {
  const s = start();
  try {
    const first = await s.conn.sendRequest('initialize');  // no parameters at all
    assert.deepEqual(first, {
      capabilities: {
        positionEncoding: 'utf-16', textDocumentSync: 1, hoverProvider: true,
        documentSymbolProvider: true, definitionProvider: true, completionProvider: {},
        inlayHintProvider: true,
        executeCommandProvider: { commands: ['fenwold.openValidationDashboard'] },
      },
      serverInfo: { name: 'fenwold-lsp' },
    });
    const cases = [
      [['utf-32', 'utf-8', 'utf-16'], 'utf-8'],
      [undefined, 'utf-8'],  // no "general": the encoding agreed before stays
      [['utf-16'], 'utf-16'],
      [['UTF-8'], 'utf-16'],
      [[], 'utf-16'],
    ];
    for (const [offered, want] of cases) {
      const r = await initialize(s, offered);
      assert.equal(r.capabilities.positionEncoding, want, JSON.stringify(offered));
    }
    await assert.rejects(s.conn.sendRequest('initialize', { capabilities: { general: 5 } }),
      (e) => e.code === -32602 && /cannot unmarshal number into Go struct field clientCapabilities\.capabilities\.general/.test(e.message));
    assert.equal(await s.stop(), 0);
  } finally {
    s.child.kill();
  }
});

test('documents: scenarios are validated and published, other files are not kept', async () => {
  const s = start();
  try {
    await initialize(s, ['utf-16']);
    // Another document type: no record, no diagnostics, features answer as for a closed one.
    await open(s, 'file:///tmp/other.yaml', 'type: something_else\nname: x\n');
    await open(s, 'file:///tmp/untyped.yaml', 'name: x\n');
    await open(s, 'file:///tmp/shop/shop.yaml', SCENARIO, 3);
    const first = await waitFor(() => forURI(s, 'file:///tmp/shop/shop.yaml')[0], 'diagnostics');
    assert.equal(first.version, 3);
    assert.deepEqual(first.diagnostics.map((d) => [d.code, d.severity, d.source, d.range]), [
      ['B1', 2, 'fenwold/validation', { start: { line: 26, character: 6 }, end: { line: 26, character: 10 } }],
    ]);
    assert.match(first.diagnostics[0].message, /state "lost" is unreachable/);
    const hoverOther = await s.conn.sendRequest('textDocument/hover',
      { textDocument: { uri: 'file:///tmp/other.yaml' }, position: { line: 0, character: 1 } });
    assert.equal(hoverOther, null);
    assert.deepEqual(await s.conn.sendRequest('textDocument/documentSymbol',
      { textDocument: { uri: 'file:///tmp/other.yaml' } }), []);
    assert.equal(forURI(s, 'file:///tmp/other.yaml').length, 0);
    // Before the first element of a scenario (a leading comment): "result": null.
    await open(s, 'untitled:commented', '# notes\n' + SCENARIO);
    assert.equal(await s.conn.sendRequest('textDocument/hover',
      { textDocument: { uri: 'untitled:commented' }, position: { line: 0, character: 3 } }), null);
    assert.equal(forURI(s, 'file:///tmp/untyped.yaml').length, 0);

    // A change that breaks the scenario, then one that mends it: the clean text clears.
    const broken = SCENARIO.replace('state: gone', 'state: nowhere');
    await change(s, 'file:///tmp/shop/shop.yaml', 4, [{ text: broken }]);
    const second = await waitFor(() => forURI(s, 'file:///tmp/shop/shop.yaml').find((p) => p.version === 4), 'v4');
    assert.ok(second.diagnostics.some((d) => d.severity === 1 && d.range.start.line === 16), JSON.stringify(second));
    const clean = SCENARIO.replace('      lost:\n        terminal: true\n', '');
    await change(s, 'file:///tmp/shop/shop.yaml', 5, [{ text: clean }]);
    const third = await waitFor(() => forURI(s, 'file:///tmp/shop/shop.yaml').find((p) => p.version === 5), 'v5');
    assert.deepEqual(third.diagnostics, []);

    // A change to a URI never opened adopts it when the new text is a scenario.
    await change(s, 'untitled:Untitled-1', 1, [{ text: SCENARIO }]);
    await change(s, 'untitled:Untitled-2', 1, [{ text: 'type: other\n' }]);
    await waitFor(() => forURI(s, 'untitled:Untitled-1')[0], 'adopted document');
    await sleep(500);
    assert.equal(forURI(s, 'untitled:Untitled-2').length, 0);
    assert.equal(await s.stop(), 0);
  } finally {
    s.child.kill();
  }
});

test('changes 100 ms apart publish once, 300 ms after the last; a close publishes only its empty list', async () => {
  const s = start();
  try {
    await initialize(s);
    const uri = 'untitled:pause';
    await open(s, uri, SCENARIO, 1);
    await waitFor(() => forURI(s, uri).length === 1, 'open diagnostics');
    let last = 0;
    for (const v of [2, 3, 4]) {
      await change(s, uri, v, [{ text: SCENARIO.replace('seed: 2', `seed: ${v}`) }]);
      last = Date.now();
      await sleep(100);
    }
    await waitFor(() => forURI(s, uri).length === 2, 'one publication');
    await sleep(800);
    const after = forURI(s, uri).slice(1);
    assert.equal(after.length, 1, JSON.stringify(after));
    assert.equal(after[0].version, 4);
    assert.ok(after[0].at - last >= 290, `published ${after[0].at - last} ms after the last change`);

    // A change followed by a close within the pause: only the close's empty list.
    const before = s.published.length;
    await change(s, uri, 5, [{ text: SCENARIO.replace('state: gone', 'state: nowhere') }]);
    await sleep(50);
    await s.conn.sendNotification('textDocument/didClose', { textDocument: { uri } });
    await sleep(800);
    const tail = s.published.slice(before).filter((p) => p.uri === uri);
    assert.deepEqual(tail.map((p) => [p.version, p.diagnostics]), [[undefined, []]]);
    assert.equal(await s.stop(), 0);
  } finally {
    s.child.kill();
  }
});

// Many entity types, so that one validation takes a while.
function bigScenario(n) {
  const parts = ['type: fenwold_scenario', 'name: big', 'state_machines:'];
  for (let i = 0; i < n; i++) {
    parts.push(`  M${i}:`, '    init_state: a', '    fields:', '      counters:',
      '        - name: c', '    states:', '      a:', '        events:',
      '          - name: go', '            actions:', '              - type: transition',
      '                state: b', '              - type: update', '                field: c',
      '                operator: add', '                value: 1',
      '        probabilities: [[0.5, 0.5]]', '      b:', '        terminal: true');
  }
  return parts.join('\n') + '\n';
}

test('a re-open during a slow validation publishes only the new text', async () => {
  const s = start();
  try {
    await initialize(s);
    const big = bigScenario(1500);
    const t0 = Date.now();
    await open(s, 'untitled:timing', big, 1);
    await waitFor(() => forURI(s, 'untitled:timing')[0], 'timing run', 120000);
    const slow = Date.now() - t0;

    const uri = 'untitled:race';
    await open(s, uri, big, 1);
    await sleep(20);
    await s.conn.sendNotification('textDocument/didClose', { textDocument: { uri } });
    await open(s, uri, SCENARIO, 7);
    await sleep(Math.max(2 * slow, 1000));
    // The old text's validation may only publish before the close; after the close's empty
    // list comes the new text's alone.
    const got = forURI(s, uri).map((p) => p.version);
    const closed = got.indexOf(undefined);
    assert.ok(closed >= 0, JSON.stringify(got));
    assert.deepEqual(got.slice(closed), [undefined, 7],
      `publications: ${JSON.stringify(got)} (validation ${slow} ms)`);
    assert.equal(await s.stop(), 0);
  } finally {
    s.child.kill();
  }
});

for (const enc of ['utf-16', 'utf-8']) {
  test(`incremental edits and every feature in ${enc} on lines with non-ASCII text`, async () => {
    const s = start();
    try {
      const init = await initialize(s, [enc]);
      assert.equal(init.capabilities.positionEncoding, enc);
      const uri = 'file:///tmp/features/shop.yaml';
      await open(s, uri, SCENARIO, 1);
      await waitFor(() => forURI(s, uri)[0], 'diagnostics');
      const td = { uri };

      // Ranged edits in the agreed encoding, applied in order: "gone" after the emoji becomes
      // "nowhere" (an error on that line), then back again.
      const goneAt = pos(16, 'state: gone', enc, 7);
      const goneEnd = { line: 16, character: goneAt.character + 4 };
      await change(s, uri, 2, [
        { range: { start: goneAt, end: goneEnd }, text: 'nowhere' },
      ]);
      const v2 = await waitFor(() => forURI(s, uri).find((p) => p.version === 2), 'v2');
      const err = v2.diagnostics.find((d) => d.severity === 1);
      assert.ok(err, JSON.stringify(v2));
      assert.equal(err.range.start.line, 16);
      await change(s, uri, 3, [
        { range: { start: goneAt, end: { line: 16, character: goneAt.character + 7 } }, text: 'gon' },
        { range: { start: { line: 16, character: goneAt.character + 3 }, end: { line: 16, character: goneAt.character + 3 } }, text: 'e' },
      ]);
      const v3 = await waitFor(() => forURI(s, uri).find((p) => p.version === 3), 'v3');
      assert.deepEqual(v3.diagnostics.map((d) => d.code), ['B1']);
      // A whole text among ranged edits: what came before it is gone, what follows edits it.
      await change(s, uri, 4, [
        { range: { start: { line: 0, character: 0 }, end: { line: 3, character: 0 } }, text: 'zzz' },
        { text: SCENARIO.replace('state: gone', 'state: nowhere') },
        { range: { start: goneAt, end: { line: 16, character: goneAt.character + 7 } }, text: 'gone' },
      ]);
      const v4 = await waitFor(() => forURI(s, uri).find((p) => p.version === 4), 'v4');
      assert.deepEqual(v4.diagnostics.map((d) => d.code), ['B1']);

      // Hover exactly at and just before the "actions" key, after the emoji on its line: the
      // element changes at that very character.
      const hoverAt = (p) => s.conn.sendRequest('textDocument/hover', { textDocument: td, position: p });
      const actions = await hoverAt(pos(16, 'actions', enc));
      assert.equal(actions.contents.kind, 'markdown');
      assert.equal(actions.contents.value,
        '**Actions**\n\n`state_machines › Customer › states › browsing › events › é😀 › actions`');
      assert.match((await hoverAt(pos(16, 'actions', enc, -1))).contents.value, /^\*\*Name\*\*/);
      const machine = await s.conn.sendRequest('textDocument/hover',
        { textDocument: td, position: pos(4, 'Customer', enc, 2) });
      assert.equal(machine.contents.value,
        '**State machine "Customer"**\n\n3 states, 5 fields\n\n`state_machines › Customer`');
      // A single-step path shows the bold title alone.
      assert.equal((await hoverAt({ line: 0, character: 0 })).contents.value, '**Type**');

      // Definition and completion of the transition's target state, after the emoji.
      const at = pos(16, 'state: gone', enc, 8);
      const def = await s.conn.sendRequest('textDocument/definition', { textDocument: td, position: at });
      assert.deepEqual(def, { uri, range: { start: { line: 24, character: 6 }, end: { line: 24, character: 10 } } });
      const states = await s.conn.sendRequest('textDocument/completion', { textDocument: td, position: at });
      assert.deepEqual(states.map((c) => [c.label, c.kind, c.detail]), [
        ['browsing', 20, 'state of Customer'], ['gone', 20, 'state of Customer'], ['lost', 20, 'state of Customer'],
      ]);
      const types = await s.conn.sendRequest('textDocument/completion',
        { textDocument: td, position: pos(19, 'update', enc, 1) });
      assert.deepEqual(types.map((c) => c.label), ['transition', 'update', 'new_entity', 'set_reference',
        'emit_message', 'set_next_wake', 'for_each', 'aggregate', 'passivate']);
      assert.ok(types.every((c) => c.kind === 1 && c.detail === 'action type'));
      const ops = await s.conn.sendRequest('textDocument/completion',
        { textDocument: td, position: pos(21, 'add', enc) });
      assert.deepEqual(ops.map((c) => c.label), ['set', 'add', 'subtract']);

      // The outline: the entity type, its fields, then its states with their events.
      const symbols = await s.conn.sendRequest('textDocument/documentSymbol', { textDocument: td });
      assert.equal(symbols.length, 1);
      const [customer] = symbols;
      assert.equal(customer.name, 'Customer');
      assert.equal(customer.kind, 5);
      assert.equal(customer.detail, 'machine');
      assert.deepEqual(customer.range, { start: { line: 4, character: 2 }, end: { line: 4, character: 10 } });
      const kids = customer.children.map((c) => [c.name, c.kind]);
      assert.deepEqual(kids.filter(([, k]) => k === 10).map(([n]) => n), ['browsing', 'gone', 'lost']);
      assert.ok(kids.some(([n, k]) => n === 'visits' && k === 8), JSON.stringify(kids));
      const firstState = kids.findIndex(([, k]) => k === 10);
      assert.ok(kids.slice(0, firstState).every(([, k]) => k === 8), 'fields come first');
      const browsing = customer.children.find((c) => c.name === 'browsing');
      assert.deepEqual(browsing.children.map((c) => [c.name, c.kind]), [['é😀', 24], ['look', 24]]);

      // Inlay hints: the estimate at the end of the entity type's line (after its emoji
      // comment) and the unreachable state.
      const hints = await s.conn.sendRequest('textDocument/inlayHint',
        { textDocument: td, range: { start: { line: 0, character: 0 }, end: { line: 99, character: 0 } } });
      const eol = (line) => (enc === 'utf-8' ? Buffer.byteLength(LINES[line], 'utf8') : LINES[line].length);
      assert.equal(hints.length, 2, JSON.stringify(hints));
      assert.deepEqual(hints[0].position, { line: 4, character: eol(4) });
      assert.match(hints[0].label, /^seed 2 · min_active=3( · peak ~\S+)?$/);
      assert.equal(hints[0].tooltip, 'Fenwold: static population estimate (no run)');
      assert.equal(hints[0].kind, 1);
      assert.equal(hints[0].paddingLeft, true);
      assert.deepEqual(hints[1], {
        position: { line: 26, character: eol(26) }, label: 'unreachable', kind: 1,
        tooltip: 'Fenwold: no transition or spawn-into-state edge reaches this state', paddingLeft: true,
      });
      // A document never opened: an empty list, not an error.
      assert.deepEqual(await s.conn.sendRequest('textDocument/inlayHint',
        { textDocument: { uri: 'file:///nowhere.yaml' }, range: { start: { line: 0, character: 0 }, end: { line: 1, character: 0 } } }), []);
      assert.equal(await s.stop(), 0);
    } finally {
      s.child.kill();
    }
  });
}

test('unknown methods, undecodable parameters and requests after shutdown', async () => {
  const s = start();
  try {
    await initialize(s);
    await assert.rejects(s.conn.sendRequest('workspace/symbol', { query: 'x' }),
      (e) => e.code === -32601 && e.message === 'unsupported method: workspace/symbol');
    // The dashboard command is handled (tests/lsp/dashboard_test.mjs); without a buffer it
    // starts nothing.
    assert.deepEqual(await s.conn.sendRequest('workspace/executeCommand', { command: 'fenwold.openValidationDashboard' }),
      { url: '', started: false, message: 'open a Fenwold scenario buffer first' });
    await s.conn.sendNotification('workspace/didChangeConfiguration', { settings: {} });
    await assert.rejects(s.conn.sendRequest('textDocument/hover',
      { textDocument: { uri: 'untitled:x' }, position: { line: 'one', character: 0 } }),
      (e) => e.code === -32602 &&
        e.message === 'json: cannot unmarshal string into Go struct field lspPosition.position.line of type int');
    // A version outside 32 bits: the open is dropped.
    await open(s, 'untitled:big-version', SCENARIO, 99999999999);
    assert.equal(await s.conn.sendRequest('shutdown'), null);
    const hover = await s.conn.sendRequest('textDocument/hover',
      { textDocument: { uri: 'untitled:big-version' }, position: { line: 4, character: 3 } });
    assert.equal(hover, null);
    await sleep(400);
    assert.equal(forURI(s, 'untitled:big-version').length, 0);
    s.child.stdin.end();  // end of input between frames: status 0
    assert.equal(await s.exited, 0);
    assert.equal(s.stderr(), '');
  } finally {
    s.child.kill();
  }
});

// --- raw frames ---

const frame = (body) => `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const INIT = frame(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} }));

function rawServer() {
  const child = spawn(fen, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = Buffer.alloc(0);
  let err = '';
  child.stdout.on('data', (d) => { out = Buffer.concat([out, d]); });
  child.stderr.on('data', (d) => { err += d; });
  child.stdin.on('error', () => {});  // the server may end before all is written
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, exited, out: () => out.toString('utf8'), err: () => err };
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

test('bad frames end the server with status 1 and the reader\'s text', async () => {
  const cases = [
    ['bad length', 'Content-Length: 1x\r\n\r\n{}', 'Error: invalid Content-Length " 1x": strconv.Atoi: parsing "1x": invalid syntax\n'],
    ['missing length', 'Content-Type: text\r\n\r\n{}', 'Error: message frame has no Content-Length header\n'],
    ['negative length', 'Content-Length: -4\r\n\r\n{}', 'Error: message frame has no Content-Length header\n'],
    ['truncated body', 'Content-Length: 40\r\n\r\n{"jsonrpc":', 'Error: unexpected EOF\n'],
    ['not JSON', frame('{"jsonrpc":"2.0",'), 'Error: decoding JSON-RPC frame: unexpected end of JSON input\n'],
    ['not JSON at all', frame('hello'), 'Error: decoding JSON-RPC frame: invalid character \'h\' looking for beginning of value\n'],
    ['empty body', 'Content-Length: 0\r\n\r\n', 'Error: decoding JSON-RPC frame: unexpected end of JSON input\n'],
    ['huge length', 'Content-Length: 1000000000000\r\n\r\n', 'Error: message frame Content-Length 1000000000000 exceeds the limit of 134217728 bytes\n'],
  ];
  for (const [name, input, want] of cases) {
    const s = rawServer();
    s.child.stdin.end(INIT + input);
    assert.equal(await s.exited, 1, name);
    assert.equal(s.err(), want, name);
    assert.match(s.out(), /"serverInfo":\{"name":"fenwold-lsp"\}/, name);
  }
});

test('a huge announced length or an endless header line takes no memory it was not sent', async () => {
  // A length under the limit with a few bytes of body: the buffer grows as bytes arrive.
  {
    const s = rawServer();
    s.child.stdin.write(INIT);
    while (!s.out().includes('fenwold-lsp')) await sleep(10);
    const base = rssKiB(s.child.pid);
    s.child.stdin.write('Content-Length: 120000000\r\n\r\n{"jsonrpc"');
    await sleep(300);
    const held = rssKiB(s.child.pid);
    assert.ok(held - base < 16 * 1024, `grew ${held - base} KiB`);
    s.child.stdin.end();
    assert.equal(await s.exited, 1);
    assert.equal(s.err(), 'Error: unexpected EOF\n');
  }
  // A header line that never ends.
  {
    const s = rawServer();
    s.child.stdin.write(INIT);
    while (!s.out().includes('fenwold-lsp')) await sleep(10);
    const base = rssKiB(s.child.pid);
    const chunk = 'x'.repeat(16 * 1024);
    let peak = base;
    for (let i = 0; i < 64 && s.child.exitCode === null; i++) {
      s.child.stdin.write(chunk);
      await sleep(5);
      try { peak = Math.max(peak, rssKiB(s.child.pid)); } catch { break; }
    }
    s.child.stdin.end();
    assert.equal(await s.exited, 1);
    assert.equal(s.err(), 'Error: message frame header line exceeds 65536 bytes\n');
    assert.ok(peak - base < 16 * 1024, `grew ${peak - base} KiB`);
  }
});

test('end of input right after initialize ends the server with status 0', async () => {
  const s = rawServer();
  s.child.stdin.end(INIT);
  assert.equal(await s.exited, 0);
  assert.equal(s.err(), '');
  const id7 = rawServer();
  id7.child.stdin.end(frame('{"jsonrpc":"2.0","id":7,"method":"shutdown"}') +
    frame('{"jsonrpc":"2.0","id":"abc","method":"nope"}') + frame('{"jsonrpc":"2.0","method":"exit"}'));
  assert.equal(await id7.exited, 0);
  assert.equal(id7.out(),
    frame('{"jsonrpc":"2.0","id":7,"result":null}') +
    frame('{"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"unsupported method: nope"}}'));
});
