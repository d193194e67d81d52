// The validation dashboard as a user meets it: `fen lsp` driven by a real protocol client
// (vscode-jsonrpc), the dashboard command run on open buffers, "window/showDocument" answered,
// the page loaded in headless chromium (playwright-core), and the API asked with raw node
// http requests, forged Host and Origin headers included. FEN_BINARY names the program under
// test; CHROMIUM the browser (default /usr/bin/chromium).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import http from 'node:http';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const require = createRequire(join(root, 'tools', 'package.json'));
const rpc = require('vscode-jsonrpc/node');
const { chromium } = require('playwright-core');
const fen = process.env.FEN_BINARY || join(root, 'build', 'asan', 'src', 'cmd', 'fen', 'fen');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const COMMAND = 'fenwold.openValidationDashboard';
const fixtures = join(here, 'testdata', 'dashboard');
const XSS = '<img src=x onerror=window.__pwned=1>';

// The fixture: a type whose name holds a blank, a catalog from a file (one name is markup),
// markup in the scenario's name and metadata, and an unreachable state (one warning).
const SHOP = [
  'type: fenwold_scenario',
  `name: "shop ${XSS}"`,
  `metadata: {display_name: "${XSS}", tagline: "<script>window.__pwned=2</script>"}`,
  'catalog:',
  '  products:',
  '    file: products.jsonl',
  'state_machines:',
  '  Order Item:',
  '    init_state: open',
  '    spawn: {seed: 60}',
  '    fields:',
  '      catalog:',
  '        - {name: product, func: random, source: products}',
  '      counters: [{name: n, init: 4}]',
  '    states:',
  '      open: {events: [{name: close, actions: [{type: transition, state: closed}]}], probabilities: [[0.9, 0.1]]}',
  '      closed: {terminal: true}',
  '      lost: {terminal: true}',
  '',
].join('\n');
const SHOP_URI = pathToFileURL(join(fixtures, 'shop.yaml')).href;
const BROKEN_URI = pathToFileURL(join(fixtures, 'broken.yaml')).href;
const SEEDFAIL_URI = pathToFileURL(join(fixtures, 'seedfail.yaml')).href;
const BROKEN = 'type: fenwold_scenario\nname: broken\nstate_machines:\n  A:\n    init_state: nowhere\n    states:\n      s: {terminal: true}\n';
// Compiles clean, then the seeding fails: a seed reference to a type loaded by count.
const SEEDFAIL = SHOP.replace(`name: "shop ${XSS}"`, 'name: seedfail') +
  '  Shelf:\n    load_file: shelf.csv\n    init_state: s\n    reference:\n' +
  '      - {name: item, entity: Order Item}\n    fields:\n      counters: [{name: n}]\n' +
  '    states:\n      s: {terminal: true}\n';

function start(tmp) {
  const child = spawn(fen, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, TMPDIR: tmp } });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // Every message the server sends, as it arrives: the ids of its own requests are checked.
  const seen = [];
  const inner = new rpc.StreamMessageReader(child.stdout);
  const reader = {
    listen: (cb) => inner.listen((msg) => { seen.push(msg); cb(msg); }),
    onError: inner.onError, onClose: inner.onClose, onPartialMessage: inner.onPartialMessage,
    dispose: () => inner.dispose(),
  };
  const conn = rpc.createMessageConnection(reader, new rpc.StreamMessageWriter(child.stdin));
  const shown = [];
  conn.onRequest('window/showDocument', (p) => { shown.push(p); return { success: true }; });
  conn.onNotification('textDocument/publishDiagnostics', () => {});
  conn.listen();
  return {
    child, conn, seen, shown, exited, stderr: () => stderr,
    async stop() {
      await conn.sendRequest('shutdown');
      await conn.sendNotification('exit');
      const code = await exited;
      conn.dispose();
      return code;
    },
  };
}

const run = (s, args) => s.conn.sendRequest('workspace/executeCommand', { command: COMMAND, arguments: args });
const open = (s, uri, text) => s.conn.sendNotification('textDocument/didOpen',
  { textDocument: { uri, languageId: 'yaml', version: 1, text } });
const close = (s, uri) => s.conn.sendNotification('textDocument/didClose', { textDocument: { uri } });
const dashboards = (tmp) => readdirSync(tmp).filter((n) => n.startsWith('lsp-dashboard-'));
const portOf = (url) => Number(new URL(url).port);

// One raw request; the status, headers and body text.
function request(url, { method = 'GET', path = '/', headers = {}, body } = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: u.port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The listening sockets of a port in /proc/net/tcp and tcp6: their local addresses in hex.
function listeners(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const out = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!existsSync(file)) continue;
    for (const line of readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4 || f[3] !== '0A') continue;  // LISTEN
      const [addr, p] = f[1].split(':');
      if (p === hexPort) out.push(`${file.endsWith('6') ? 'tcp6' : 'tcp'} ${addr}`);
    }
  }
  return out;
}

// A plain listener on 8080, as another program on the machine; null when 8080 is taken anyway.
function squat(port) {
  return new Promise((resolve) => {
    const srv = net.createServer((c) => c.destroy());
    srv.once('error', () => resolve(null));
    srv.listen(port, '127.0.0.1', () => resolve(srv));
  });
}

test('the command: refusals, runs, showDocument ids, ports and directories', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'fen-dash-'));
  const squatter = await squat(8080);
  const s = start(tmp);
  let s2;
  try {
    const init = await s.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
    assert.deepEqual(init.capabilities.executeCommandProvider, { commands: [COMMAND] });

    // No buffer: nothing starts.
    assert.deepEqual(await run(s), { url: '', started: false, message: 'open a Fenwold scenario buffer first' });
    await assert.rejects(s.conn.sendRequest('workspace/executeCommand', { command: 'FenWold.OpenValidationDashboard' }),
      (e) => e.code === -32602 && e.message === 'unknown command: FenWold.OpenValidationDashboard');
    await assert.rejects(s.conn.sendRequest('workspace/executeCommand', { command: COMMAND, arguments: 5 }),
      (e) => e.code === -32602 && /cannot unmarshal number/.test(e.message));

    // A buffer with an error: the server is up, the buffer is refused, nothing is left behind.
    await open(s, BROKEN_URI, BROKEN);
    const refused = await run(s, [{ uri: BROKEN_URI }]);
    assert.equal(refused.started, false);
    assert.match(refused.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.notEqual(portOf(refused.url), 8080, 'port 8080 is held by another listener');
    assert.match(refused.message, /^validation dashboard is up, but this buffer did not run: buffer did not compile clean: \d+ issue\(s\)$/);
    assert.deepEqual(dashboards(tmp), []);
    const empty = await request(refused.url, { path: '/health', headers: { Host: '127.0.0.1' } });
    assert.equal(empty.status, 503);
    assert.equal(empty.body, 'validation dashboard has no scenario yet\n');

    // The listener is bound to 127.0.0.1 only.
    assert.deepEqual(listeners(portOf(refused.url)), ['tcp 0100007F']);

    // Two runs: the object argument wins over the active (last opened) document.
    await open(s, SHOP_URI, SHOP);
    await open(s, SEEDFAIL_URI, SEEDFAIL);
    const first = await run(s, [{ uri: SHOP_URI }]);
    assert.deepEqual(first, { url: refused.url, started: true,
      message: `running this buffer on the validation dashboard; opening ${refused.url}` });
    assert.equal(dashboards(tmp).length, 1);
    const firstDir = dashboards(tmp)[0];
    const second = await run(s, [SHOP_URI]);
    assert.equal(second.url, first.url);
    assert.deepEqual(dashboards(tmp).length, 1);
    assert.notEqual(dashboards(tmp)[0], firstDir);
    const requests = s.seen.filter((m) => m.method === 'window/showDocument');
    assert.deepEqual(requests.map((m) => [m.id, m.params]), [
      ['dashboard-1', { uri: first.url, external: true }],
      ['dashboard-2', { uri: first.url, external: true }],
    ]);

    // A seeding failure: refused, and the previous dashboard keeps serving.
    const seedfail = await run(s);  // the active document
    assert.equal(seedfail.started, false);
    assert.match(seedfail.message, /^validation dashboard is up, but this buffer did not run: new experiment: new experiment: seeding: /);
    const still = await request(first.url, { path: '/scenario', headers: { Host: 'localhost' } });
    assert.equal(still.status, 200);
    assert.deepEqual(JSON.parse(still.body), { name: `shop ${XSS}`, machines: 1 });
    assert.equal(dashboards(tmp).length, 1);

    // Closing the active document: no target is left for a bare command.
    await close(s, SEEDFAIL_URI);
    assert.equal((await run(s)).message, 'open a Fenwold scenario buffer first');

    // A second language server on the same machine takes a port of its own.
    s2 = start(tmp);
    await s2.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
    await open(s2, SHOP_URI, SHOP);
    const other = await run(s2);
    assert.equal(other.started, true, other.message);
    assert.notEqual(portOf(other.url), portOf(first.url));
    assert.equal(await s2.stop(), 0);
    s2 = null;

    assert.equal(await s.stop(), 0);
    assert.deepEqual(dashboards(tmp), [], 'the language server removes its directory on exit');
  } finally {
    s.child.kill();
    if (s2) s2.child.kill();
    if (squatter) squatter.close();
    rmSync(tmp, { recursive: true, force: true });
  }
});

test('without another listener, two language servers never share a port', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'fen-dash-'));
  const a = start(tmp);
  const b = start(tmp);
  try {
    for (const s of [a, b]) {
      await s.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
      await open(s, SHOP_URI, SHOP);
    }
    const ra = await run(a);
    const rb = await run(b);
    assert.equal(ra.started && rb.started, true);
    assert.notEqual(portOf(ra.url), portOf(rb.url));
    assert.equal(listeners(portOf(ra.url)).length, 1);
    assert.equal(await a.stop(), 0);
    assert.equal(await b.stop(), 0);
  } finally {
    a.child.kill();
    b.child.kill();
    rmSync(tmp, { recursive: true, force: true });
  }
});

test('the API over raw http: answers, bad input, forged callers', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'fen-dash-'));
  const s = start(tmp);
  try {
    await s.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
    await open(s, SHOP_URI, SHOP);
    const { url, started } = await run(s);
    assert.equal(started, true);
    const host = `127.0.0.1:${portOf(url)}`;
    const get = (path, headers = {}) => request(url, { path, headers: { Host: host, ...headers } });

    const yaml = await get('/yaml');
    assert.equal(yaml.body, SHOP);
    assert.equal(yaml.headers['content-type'], 'text/yaml; charset=utf-8');
    assert.equal(yaml.headers['content-security-policy'], "default-src 'self'");
    assert.equal(yaml.headers['x-content-type-options'], 'nosniff');
    const scenario = await get('/scenario');
    assert.ok(scenario.body.includes('\\u003cimg src=x onerror=window.__pwned=1\\u003e'), scenario.body);
    assert.ok(scenario.body.endsWith('}\n'));
    const validate = JSON.parse((await request(url, { method: 'POST', path: '/validate', headers: { Host: host, 'Content-Type': 'text/yaml' }, body: 'anything' })).body);
    assert.equal(validate.valid, true);
    assert.equal(validate.errors, undefined);
    assert.deepEqual(validate.warnings.map((w) => w.rule.code), ['B1']);

    const counts = JSON.parse((await get('/experiments/x/entities')).body);
    assert.equal(counts.turn, 50);
    assert.equal(counts.entities[0].name, 'Order Item');
    const total = counts.entities[0].count;

    // The page window and the type segment.
    const cases = [
      ['/experiments/x/order_item?_from=abc', 400, { error: 'invalid "_from": strconv.ParseInt: parsing "abc": invalid syntax' }],
      ['/experiments/x/order_item?_limit=abc', 400, { error: 'invalid "_limit": strconv.ParseInt: parsing "abc": invalid syntax' }],
      ['/experiments/x/order_item?_from=&_limit=', 200, { from: 0, limit: 100 }],
      ['/experiments/x/order_item?_from=-4&_limit=-4', 200, { from: 0, limit: 100 }],
      ['/experiments/x/order_item?_limit=5000', 200, { from: 0, limit: 1000 }],
      ['/experiments/x/order_item?_from=5000', 200, { from: 5000, limit: 100, instances: [] }],
      ['/experiments/x/order_item?_from=9223372036854775807', 200, { from: 9223372036854775807, limit: 100, instances: [] }],
      ['/experiments/x/order_item?_limit=9223372036854775807', 200, { limit: 1000 }],
      ['/experiments/x/order-item', 200, { type: 'Order Item', total }],
      ['/experiments/x/Order%20Item', 200, { type: 'Order Item', total }],
      ['/experiments/x/entities', 200, { turn: 50 }],
      ['/experiments/x/no_such_type', 404, { error: 'unknown entity type: no_such_type' }],
      ['/experiments/x/order%2Fitem', 404, { error: 'unknown entity type: order/item' }],
      ['/experiments/x/order_item/Order%20Item-999999', 404, { error: 'entity not found' }],
      ['/experiments/x/order_item/%ff%00', 404, { error: 'entity not found' }],
      ['/experiments/x/order_item/-1', 404, { error: 'entity not found' }],
      ['/experiments/anything', 200, { id: 'buffer', status: 'ready', seed_count: 100, turns: 50, current_turn: 50 }],
      ['/validate', 404, { error: '404 page not found' }],
      ['/ui/../../../../etc/passwd', 404, { error: '404 page not found' }],
      ['/%2e%2e/%2e%2e/etc/passwd', 404, { error: '404 page not found' }],
      ['/ui/%2e%2e%2f%2e%2e%2fetc%2fpasswd', 404, { error: '404 page not found' }],
    ];
    for (const [path, status, want] of cases) {
      const r = await get(path);
      assert.equal(r.status, status, `${path}: ${r.body}`);
      assert.ok(r.body.endsWith('\n'), path);
      const body = JSON.parse(r.body.replace(/"from":9223372036854775807/, '"from":"max"'));
      for (const [k, v] of Object.entries(want)) {
        const got = k === 'from' && body.from === 'max' ? 9223372036854775807 : body[k];
        assert.deepEqual(got, v, `${path} ${k}`);
      }
    }
    const page = JSON.parse((await get('/experiments/x/order_item?_limit=1000')).body);
    assert.equal(page.instances.length, Math.min(total, 1000));
    const row = page.instances[0];
    for (const key of ['ID', 'StateMachine', 'current_state', 'product', 'n']) assert.ok(key in row, key);
    const detail = await get(`/experiments/x/order_item/${encodeURIComponent(row.ID)}`);
    assert.equal(detail.status, 200);
    assert.deepEqual(JSON.parse(detail.body), row);

    // Methods, bodies, and callers that are not this dashboard's own.
    const del = await request(url, { method: 'DELETE', path: '/health', headers: { Host: host } });
    assert.equal(del.status, 405);
    assert.equal(del.headers.allow, 'GET, HEAD');
    const head = await request(url, { method: 'HEAD', path: '/health', headers: { Host: host } });
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
    // A body over 64 MiB, with a stated length and chunked.
    const big = Buffer.alloc((64 << 20) + 1, 0x61);
    const huge = await request(url, { method: 'POST', path: '/validate', headers: { Host: host, 'Content-Length': big.length }, body: big });
    assert.equal(huge.status, 413);
    const hugeChunked = await request(url, { method: 'POST', path: '/validate', headers: { Host: host }, body: big });
    assert.equal(hugeChunked.status, 413);
    assert.deepEqual(JSON.parse(hugeChunked.body), { error: '413 payload too large' });
    const forged = [
      [{ Host: 'evil.example' }, 'request refused: host "evil.example" is not this dashboard\'s address'],
      [{ Host: `evil.example:${portOf(url)}` }, `request refused: host "evil.example:${portOf(url)}" is not this dashboard's address`],
      [{ Host: 'localhost.evil.example' }, 'request refused: host "localhost.evil.example" is not this dashboard\'s address'],
      [{ Host: host, Origin: 'http://evil.example' }, 'request refused: origin "http://evil.example" is not this dashboard\'s origin'],
      [{ Host: host, Origin: `https://localhost:${portOf(url)}` }, `request refused: origin "https://localhost:${portOf(url)}" is not this dashboard's origin`],
      [{ Host: host, Origin: 'null' }, 'request refused: origin "null" is not this dashboard\'s origin'],
    ];
    for (const [headers, error] of forged) {
      for (const path of ['/yaml', '/', '/experiments/x/order_item']) {
        const r = await request(url, { path, headers });
        assert.equal(r.status, 403, `${JSON.stringify(headers)} ${path}`);
        assert.deepEqual(JSON.parse(r.body), { error });
      }
    }
    const allowed = await get('/yaml', { Origin: `http://localhost:${portOf(url)}` });
    assert.equal(allowed.status, 200);
    assert.equal(await s.stop(), 0);
  } finally {
    s.child.kill();
    rmSync(tmp, { recursive: true, force: true });
  }
});

test('the page in headless chromium', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'fen-dash-'));
  const s = start(tmp);
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
  try {
    await s.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
    await open(s, SHOP_URI, SHOP);
    const { url, started } = await run(s);
    assert.equal(started, true);
    assert.equal(s.shown[0].uri, url);
    const counts = await (await fetch(new URL('/experiments/x/entities', url))).json();
    const total = counts.total;
    assert.ok(total > 50, `at least two pages of 25 rows (${total})`);

    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    await page.goto(s.shown[0].uri);
    const text = (sel) => page.locator(sel).innerText();

    assert.equal(await page.title(), 'Fenwold — Validation Dashboard');
    await page.waitForFunction(() => document.getElementById('health-text').textContent === 'API healthy');
    await page.waitForFunction(() => document.getElementById('scenario-line').textContent !== '');
    assert.equal(await page.locator('#scenario-line').textContent(), `shop ${XSS} · 1 machine`);

    // Findings.
    await page.waitForFunction(() => document.getElementById('validation-summary').textContent !== '');
    assert.equal(await text('#validation-summary'), 'valid · 1 warning');
    assert.match(await text('#validation-body'), /Valid — but the model passes raised advisory warnings:/);
    assert.deepEqual(await page.locator('#validation-body .group-title').allTextContents(), ['Warnings']);
    assert.equal(await page.locator('#validation-body .issue').count(), 1);
    assert.equal(await page.locator('#validation-body .chip').innerText(), 'B1');
    assert.match(await page.locator('#validation-body .position').innerText(), /^line \d+(:\d+)?$/);
    assert.match(await page.locator('#validation-body .issue-message').innerText(), /lost/);

    // Counts.
    await page.waitForFunction(() => document.getElementById('counts-summary').textContent !== '');
    assert.equal(await text('#counts-summary'), `${total} entities across 1 type · turn 50 · 100 seeds`);
    assert.equal(await page.locator('.count-card .count').innerText(), String(total));

    // Inspector: one tab, the decoded rows, the pager at 25 rows a page.
    await page.waitForFunction(() => document.getElementById('inspector-context').textContent.endsWith('decoded values'));
    assert.equal(await text('#inspector-title'), 'Order Item');
    assert.equal(await text('#inspector-context'), `${total} instances · decoded values`);
    assert.equal(await page.locator('.tab').count(), 1);
    const headers = await page.locator('#rows-head th .col-name').allInnerTexts();
    assert.deepEqual(headers.slice(0, 3), ['ID', 'StateMachine', 'current_state']);
    assert.equal(await text('#row-count'), `${total} rows · showing 50`);
    await page.selectOption('#page-size', '25');
    const pages = Math.ceil(total / 25);
    assert.equal(await text('#page-label'), `Page 1 of ${pages}`);
    await page.click('#next');
    assert.equal(await text('#page-label'), `Page 2 of ${pages}`);
    assert.equal(await page.locator('#rows-body tr').count(), 25);

    // Markup from the scenario is text: the catalog name shows literally and makes no element.
    await page.fill('#filter', 'onerror');
    await page.waitForFunction(() => document.getElementById('row-count').textContent.includes('filtered from'));
    const filtered = await text('#row-count');
    const m = filtered.match(/^(\d+) rows \(filtered from (\d+)\) · showing (\d+)$/);
    assert.ok(m, filtered);
    assert.equal(Number(m[2]), total);
    assert.ok(Number(m[1]) > 0 && Number(m[1]) < total);
    assert.equal(await page.locator('#pager').isHidden(), Number(m[1]) <= 25);
    const cells = await page.locator('#rows-body td').allInnerTexts();
    assert.ok(cells.includes(XSS), 'the markup shows as its own text');
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, script:not([src])').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Numeric-aware sorting on the ID column, both ways.
    await page.fill('#filter', '');
    await page.waitForFunction(() => !document.getElementById('row-count').textContent.includes('filtered'));
    await page.locator('#rows-head th', { hasText: 'ID' }).first().click();
    const ids = (await page.locator('#rows-body tr td:first-child').allInnerTexts());
    const num = (id) => Number(id.match(/(\d+)$/)[1]);
    assert.deepEqual(ids.map(num), [...ids.map(num)].sort((a, b) => a - b));
    await page.locator('#rows-head th', { hasText: 'ID' }).first().click();
    const down = (await page.locator('#rows-body tr td:first-child').allInnerTexts()).map(num);
    assert.deepEqual(down, [...down].sort((a, b) => b - a));

    // The drawer: opened from a row, filled from the API, closed with Escape and the backdrop.
    const firstID = (await page.locator('#rows-body tr td:first-child').first().innerText());
    await page.locator('#rows-body tr').first().click();
    await page.waitForFunction(() => document.getElementById('drawer').classList.contains('open'));
    assert.equal(await text('#drawer-title'), `Order Item · ${firstID}`);
    await page.waitForFunction(() => document.querySelector('#drawer-body dl'));
    const keys = await page.locator('#drawer-body dt').allInnerTexts();
    assert.deepEqual(keys.slice(0, 3), ['ID', 'StateMachine', 'current_state']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#drawer').evaluate((d) => d.classList.contains('open')), false);
    await page.locator('#rows-body tr').nth(1).click();
    await page.waitForFunction(() => document.getElementById('drawer').classList.contains('open'));
    await page.locator('#backdrop').click({ position: { x: 10, y: 10 } });
    assert.equal(await page.locator('#drawer').evaluate((d) => d.classList.contains('open')), false);

    if (process.env.DASHBOARD_SCREENSHOT) await page.screenshot({ path: process.env.DASHBOARD_SCREENSHOT, fullPage: true });
    assert.deepEqual(problems, []);
    assert.equal(await s.stop(), 0);
  } finally {
    await browser.close();
    s.child.kill();
    rmSync(tmp, { recursive: true, force: true });
  }
});

// The states a held run never shows, from answers the browser is handed in place of the
// server's: empty, failed and running experiment lists, refused and failed validations.
test('the page: every experiment and validation state', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'fen-dash-'));
  const s = start(tmp);
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
  try {
    await s.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
    await open(s, SHOP_URI, SHOP);
    const { url } = await run(s);
    const issue = (code, severity, line, col, extra = {}) => ({
      message: `${code} message`, position: { line, col }, stage: 'validation',
      rule: { code, severity, message: `${code} rule`, description: '' }, ...extra,
    });
    const cases = [
      {
        experiments: [], validate: { status: 200, json: { valid: true } },
        counts: 'This scenario has no experiments yet.', summary: 'valid · no issues',
        body: /✓ This configuration is valid with no warnings\./,
      },
      {
        experiments: [{ id: 'a', status: 'error', error: `boom ${XSS}`, seed_count: 1, turns: 0, current_turn: 0 }],
        validate: { status: 200, json: { valid: false, errors: [issue('S1a', 'error', 12, 0, { path: 'a.b' }), issue('S2a', 'error', 0, 0, { message: '' })], warnings: [issue('B1', 'warning', 3, 7)] } },
        counts: `boom ${XSS}`, summary: 'invalid · 2 errors · 1 warning',
        positions: ['line 12', 'line 3:7'], groups: ['Errors', 'Warnings'],
      },
      {
        experiments: [{ id: 'a', status: 'error', seed_count: 1, turns: 0, current_turn: 0 }],
        validate: { status: 500, json: { error: 'validator down' } },
        counts: 'the experiment failed to run', summary: 'validation unavailable', body: /^Error: validator down$/,
      },
      {
        experiments: [{ id: 'buffer', status: 'running', seed_count: 100, turns: 50, current_turn: 3 }],
        validate: { status: 200, json: { valid: true } },
        counts: 'Experiment running… turn 3/50.', summary: 'valid · no issues', running: true,
      },
    ];
    for (const c of cases) {
      const page = await browser.newPage();
      let list = c.experiments;
      await page.route('**/experiments', (r) => r.fulfill({ json: list }));
      await page.route('**/validate', (r) => r.fulfill(c.validate));
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('validation-summary').textContent !== '');
      assert.equal(await page.locator('#validation-summary').innerText(), c.summary);
      if (c.body) assert.match(await page.locator('#validation-body').innerText(), c.body);
      if (c.positions) assert.deepEqual(await page.locator('.issue .position').allInnerTexts(), c.positions);
      if (c.groups) assert.deepEqual(await page.locator('.group-title').allTextContents(), c.groups);
      if (c.groups) assert.deepEqual(await page.locator('.issue-message').allInnerTexts(), ['S1a message', 'S2a rule', 'B1 message']);
      await page.waitForFunction((t) => document.getElementById('counts-body').textContent.includes(t), c.counts);
      assert.equal(await page.locator('#counts-body').innerText(), c.counts);
      if (c.running) {
        assert.equal(await page.locator('#inspector-message').innerText(), `${c.counts} Results appear when it is ready.`);
        list = [{ ...c.experiments[0], status: 'ready', current_turn: 50 }];
        await page.waitForFunction(() => document.getElementById('inspector-context').textContent.endsWith('decoded values'));
        assert.equal(await page.locator('#inspector-title').innerText(), 'Order Item');
      } else if (c.experiments.length > 0) {
        assert.equal(await page.locator('#inspector-message').innerText(), c.counts);
      }
      assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
      await page.close();
    }
    assert.equal(await s.stop(), 0);
  } finally {
    await browser.close();
    s.child.kill();
    rmSync(tmp, { recursive: true, force: true });
  }
});
