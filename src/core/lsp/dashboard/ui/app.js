// The validation dashboard page: one scenario and its finished run, read from the API of the
// same origin. Every text from the scenario goes into the page through textContent.
'use strict';

(() => {
  const HEALTH_EVERY_MS = 10000;
  const RUNNING_POLL_MS = 700;
  const FILTER_DELAY_MS = 150;
  const PRIORITY_COLUMNS = ['ID', 'StateMachine', 'current_state'];

  const state = {
    scenario: '',
    experimentId: '',
    experiment: null,
    types: [],
    selected: '',
    rows: [],
    columns: [],
    sortCol: '',
    sortDir: 1,
    filter: '',
    page: 0,
    pageSize: 50,
  };

  const $ = (id) => document.getElementById(id);
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

  // --- small helpers ---

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function plural(n, word) {
    return n + ' ' + word + (n === 1 ? '' : 's');
  }

  function slug(name) {
    return String(name).trim().toLowerCase().replace(/\s+/g, '_');
  }

  function errorText(res, body) {
    if (body && typeof body === 'object' && typeof body.error === 'string' && body.error) {
      return body.error;
    }
    return (res.status + ' ' + (res.statusText || '')).trim();
  }

  async function send(path, options) {
    try {
      return await fetch(path, options);
    } catch (err) {
      throw new Error('Network error reaching ' + path + ': ' + (err && err.message ? err.message : err));
    }
  }

  // The parsed body of a 2xx answer; otherwise an error with the body's "error" text.
  async function requestJSON(path, options) {
    const res = await send(path, options);
    const text = await res.text();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch (_) {
      body = null;
    }
    if (!res.ok) throw new Error(errorText(res, body));
    return body;
  }

  async function requestText(path) {
    const res = await send(path);
    const text = await res.text();
    if (!res.ok) {
      let body = null;
      try {
        body = JSON.parse(text);
      } catch (_) {
        body = null;
      }
      throw new Error(errorText(res, body));
    }
    return text;
  }

  function experimentPath(...parts) {
    return '/experiments/' + [state.experimentId, ...parts].map(encodeURIComponent).join('/');
  }

  // --- health and header ---

  async function checkHealth() {
    const dot = $('health-dot');
    const text = $('health-text');
    try {
      const h = await requestJSON('/health');
      const ok = h && h.status === 'ok';
      dot.className = 'dot ' + (ok ? 'ok' : 'bad');
      text.textContent = ok ? 'API healthy' : 'API unhealthy';
    } catch (_) {
      dot.className = 'dot bad';
      text.textContent = 'API unreachable';
    }
  }

  async function loadHeader() {
    try {
      const s = await requestJSON('/scenario');
      state.scenario = s.name || '';
      $('scenario-line').textContent = state.scenario + ' · ' + s.machines + ' machine' + (s.machines === 1 ? '' : 's');
    } catch (_) {
      $('scenario-line').textContent = '';
    }
  }

  // --- validation ---

  function setSummary(id, text, tone) {
    const node = $(id);
    node.textContent = text;
    node.className = 'summary' + (tone ? ' ' + tone : '');
  }

  function issuePosition(issue) {
    const p = issue.position || {};
    if (!p.line) return '';
    return 'line ' + p.line + (p.col ? ':' + p.col : '');
  }

  function renderIssue(issue, kind) {
    const item = el('li', 'issue ' + kind);
    const head = el('div', 'issue-head');
    const rule = issue.rule || {};
    head.appendChild(el('span', 'chip ' + kind, rule.code || '?'));
    if (issue.stage) head.appendChild(el('span', 'stage', issue.stage));
    const pos = issuePosition(issue);
    if (pos) head.appendChild(el('span', 'position', pos));
    item.appendChild(head);
    item.appendChild(el('div', 'issue-message', issue.message || rule.message || '(no message)'));
    if (issue.path) item.appendChild(el('div', 'issue-path', issue.path));
    return item;
  }

  function renderGroup(parent, title, issues, kind) {
    if (!issues || issues.length === 0) return;
    const group = el('div', 'group');
    group.appendChild(el('h3', 'group-title', title));
    const list = el('ul', 'issues');
    for (const issue of issues) list.appendChild(renderIssue(issue, kind));
    group.appendChild(list);
    parent.appendChild(group);
  }

  function banner(tone, text) {
    const b = el('div', 'banner ' + tone);
    b.appendChild(el('span', 'tick', '✓'));
    b.appendChild(document.createTextNode(text));
    return b;
  }

  async function loadValidation() {
    const body = $('validation-body');
    try {
      const yaml = await requestText('/yaml');
      const v = await requestJSON('/validate', {
        method: 'POST',
        headers: { 'Content-Type': 'text/yaml' },
        body: yaml,
      });
      const errors = v.errors || [];
      const warnings = v.warnings || [];
      clear(body);
      if (v.valid && warnings.length === 0) {
        setSummary('validation-summary', 'valid · no issues', 'green');
        body.appendChild(banner('green', ' This configuration is valid with no warnings.'));
      } else if (v.valid) {
        setSummary('validation-summary', 'valid · ' + plural(warnings.length, 'warning'), 'amber');
        body.appendChild(banner('amber', ' Valid — but the model passes raised advisory warnings:'));
        renderGroup(body, 'Warnings', warnings, 'warning');
      } else {
        let text = 'invalid · ' + plural(errors.length, 'error');
        if (warnings.length > 0) text += ' · ' + plural(warnings.length, 'warning');
        setSummary('validation-summary', text, 'red');
        renderGroup(body, 'Errors', errors, 'error');
        renderGroup(body, 'Warnings', warnings, 'warning');
      }
    } catch (err) {
      clear(body);
      body.appendChild(el('div', 'error-text', 'Error: ' + err.message));
      setSummary('validation-summary', 'validation unavailable', 'red');
    }
  }

  // --- the experiment and its counts ---

  function showInspectorMessage(text) {
    const m = $('inspector-message');
    m.textContent = text;
    m.hidden = false;
    $('inspector-table').hidden = true;
  }

  function showCountsMessage(text, tone) {
    const body = $('counts-body');
    clear(body);
    body.appendChild(el('div', 'message' + (tone ? ' ' + tone : ''), text));
  }

  async function resolveExperiment() {
    let list;
    try {
      list = await requestJSON('/experiments');
    } catch (err) {
      showCountsMessage('Error: ' + err.message, 'red');
      showInspectorMessage('Error: ' + err.message);
      return;
    }
    list = Array.isArray(list) ? list : [];
    if (list.length === 0) {
      showCountsMessage('This scenario has no experiments yet.');
      showInspectorMessage('This scenario has no experiments yet.');
      return;
    }
    const ready = list.find((e) => e.status === 'ready');
    const failed = list.find((e) => e.status === 'error');
    if (!ready && failed) {
      const text = failed.error || 'the experiment failed to run';
      showCountsMessage(text, 'red');
      showInspectorMessage(text);
      return;
    }
    if (ready) {
      state.experimentId = ready.id;
      state.experiment = ready;
      await loadCounts();
      return;
    }
    const first = list[0];
    const turn = first.current_turn === undefined || first.current_turn === null ? 0 : first.current_turn;
    const turns = first.turns === undefined || first.turns === null ? '?' : first.turns;
    const text = 'Experiment running… turn ' + turn + '/' + turns + '.';
    showCountsMessage(text);
    showInspectorMessage(text + ' Results appear when it is ready.');
    setTimeout(resolveExperiment, RUNNING_POLL_MS);
  }

  async function loadCounts() {
    let r;
    try {
      r = await requestJSON(experimentPath('entities'));
    } catch (err) {
      showCountsMessage('Error: ' + err.message, 'red');
      showInspectorMessage('Error: ' + err.message);
      return;
    }
    state.types = Array.isArray(r.entities) ? r.entities : [];
    const total = r.total || 0;
    let summary = total + (total === 1 ? ' entity' : ' entities') + ' across ' +
      plural(state.types.length, 'type') + ' · turn ' + r.turn;
    const seeds = state.experiment && state.experiment.seed_count;
    if (seeds) summary += ' · ' + seeds + ' seeds';
    setSummary('counts-summary', summary);
    const body = $('counts-body');
    clear(body);
    if (state.types.length === 0) {
      showCountsMessage('This run produced no entities.');
      showInspectorMessage('This run produced no entities.');
      return;
    }
    const grid = el('div', 'count-grid');
    for (const t of state.types) {
      const card = el('button', 'count-card');
      card.type = 'button';
      card.appendChild(el('span', 'count', t.count));
      card.appendChild(el('span', 'count-name', t.name));
      card.addEventListener('click', () => selectType(t.name));
      grid.appendChild(card);
    }
    body.appendChild(grid);
    renderTabs();
    const keep = state.types.some((t) => t.name === state.selected);
    selectType(keep ? state.selected : state.types[0].name);
  }

  // --- the inspector ---

  function renderTabs() {
    const tabs = $('type-tabs');
    clear(tabs);
    for (const t of state.types) {
      const tab = el('button', 'tab' + (t.name === state.selected ? ' active' : ''));
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.dataset.type = t.name;
      tab.appendChild(el('span', 'tab-name', t.name));
      tab.appendChild(el('span', 'tab-count', t.count));
      tab.addEventListener('click', () => selectType(t.name));
      tabs.appendChild(tab);
    }
  }

  function deriveColumns(rows) {
    const seen = new Set();
    const rest = [];
    for (const row of rows) {
      for (const key of Object.keys(row)) {
        if (seen.has(key)) continue;
        seen.add(key);
        if (!PRIORITY_COLUMNS.includes(key)) rest.push(key);
      }
    }
    return PRIORITY_COLUMNS.filter((k) => seen.has(k)).concat(rest);
  }

  function shown(value) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  function compareValues(a, b) {
    if (typeof a === 'number' && typeof b === 'number') return a - b;
    return collator.compare(shown(a), shown(b));
  }

  function visibleRows() {
    let rows = state.rows;
    if (state.filter) {
      const needle = state.filter.toLowerCase();
      rows = rows.filter((row) => state.columns.some((c) => shown(row[c]).toLowerCase().includes(needle)));
    }
    if (state.sortCol) {
      const col = state.sortCol;
      const dir = state.sortDir;
      rows = rows.slice().sort((x, y) => dir * compareValues(x[col], y[col]));
    }
    return rows;
  }

  async function selectType(name) {
    state.selected = name;
    state.page = 0;
    state.sortCol = '';
    state.sortDir = 1;
    state.filter = '';
    $('filter').value = '';
    renderTabs();
    $('inspector-title').textContent = name;
    $('inspector-context').textContent = 'Loading…';
    let r;
    try {
      r = await requestJSON(experimentPath(slug(name)) + '?_limit=1000');
    } catch (err) {
      if (state.selected !== name) return;
      showInspectorMessage('Error: ' + err.message);
      $('inspector-context').textContent = '';
      return;
    }
    if (state.selected !== name) return;  // another type was chosen meanwhile
    state.rows = Array.isArray(r.instances) ? r.instances : [];
    state.columns = deriveColumns(state.rows);
    $('inspector-title').textContent = r.type;
    $('inspector-context').textContent = r.total + ' instances · decoded values';
    $('inspector-message').hidden = true;
    $('inspector-table').hidden = false;
    renderTable();
  }

  function renderTable() {
    const head = $('rows-head');
    const body = $('rows-body');
    clear(head);
    clear(body);
    const empty = $('empty');
    if (state.rows.length === 0) {
      $('row-count').textContent = '0 rows';
      empty.textContent = 'No instances for this type.';
      empty.hidden = false;
      $('pager').hidden = true;
      return;
    }
    for (const col of state.columns) {
      const th = el('th', col === state.sortCol ? 'sorted' : '');
      th.appendChild(el('span', 'col-name', col));
      if (col === state.sortCol) th.appendChild(el('span', 'sort-mark', state.sortDir === 1 ? ' ▲' : ' ▼'));
      th.addEventListener('click', () => {
        if (state.sortCol === col) {
          state.sortDir = -state.sortDir;
        } else {
          state.sortCol = col;
          state.sortDir = 1;
        }
        state.page = 0;
        renderTable();
      });
      head.appendChild(th);
    }
    const rows = visibleRows();
    const pages = Math.max(1, Math.ceil(rows.length / state.pageSize));
    if (state.page >= pages) state.page = pages - 1;
    const start = state.page * state.pageSize;
    const pageRows = rows.slice(start, start + state.pageSize);
    for (const row of pageRows) {
      const tr = el('tr');
      for (const col of state.columns) {
        const value = row[col];
        const td = el('td', typeof value === 'number' ? 'num' : '');
        if (col === 'current_state' && value !== null && value !== undefined) {
          td.appendChild(el('span', 'pill', shown(value)));
        } else {
          td.textContent = shown(value);
        }
        tr.appendChild(td);
      }
      tr.addEventListener('click', () => openDrawer(row));
      body.appendChild(tr);
    }
    empty.textContent = 'Nothing to show here.';
    empty.hidden = rows.length !== 0;
    let count = rows.length + ' rows';
    if (state.filter) count += ' (filtered from ' + state.rows.length + ')';
    count += ' · showing ' + pageRows.length;
    $('row-count').textContent = count;
    $('pager').hidden = pages <= 1;
    $('page-label').textContent = 'Page ' + (state.page + 1) + ' of ' + pages;
    $('prev').disabled = state.page === 0;
    $('next').disabled = state.page >= pages - 1;
  }

  // --- the drawer ---

  function fillDrawer(entity) {
    const body = $('drawer-body');
    clear(body);
    const keys = state.columns.filter((c) => Object.prototype.hasOwnProperty.call(entity, c));
    for (const k of Object.keys(entity)) if (!keys.includes(k)) keys.push(k);
    const list = el('dl', 'fields');
    for (const k of keys) {
      list.appendChild(el('dt', '', k));
      list.appendChild(el('dd', typeof entity[k] === 'number' ? 'num' : '', shown(entity[k])));
    }
    body.appendChild(list);
  }

  let drawerSeq = 0;
  async function openDrawer(row) {
    const seq = ++drawerSeq;
    const type = state.selected;
    $('drawer-title').textContent = type + ' · ' + shown(row.ID);
    const body = $('drawer-body');
    clear(body);
    body.appendChild(el('div', 'waiting', 'Loading…'));
    $('drawer').classList.add('open');
    $('drawer').setAttribute('aria-hidden', 'false');
    $('backdrop').hidden = false;
    if (row.ID === undefined || row.ID === null) {
      fillDrawer(row);
      return;
    }
    try {
      const entity = await requestJSON(experimentPath(slug(type), shown(row.ID)));
      if (seq === drawerSeq) fillDrawer(entity);
    } catch (err) {
      if (seq !== drawerSeq) return;
      clear(body);
      body.appendChild(el('div', 'error-text', 'Error: ' + err.message));
    }
  }

  function closeDrawer() {
    drawerSeq++;
    $('drawer').classList.remove('open');
    $('drawer').setAttribute('aria-hidden', 'true');
    $('backdrop').hidden = true;
  }

  // --- start ---

  function wire() {
    let timer = null;
    $('filter').addEventListener('input', (e) => {
      const value = e.target.value;
      clearTimeout(timer);
      timer = setTimeout(() => {
        state.filter = value;
        state.page = 0;
        renderTable();
      }, FILTER_DELAY_MS);
    });
    $('page-size').addEventListener('change', (e) => {
      state.pageSize = Number(e.target.value) || 50;
      state.page = 0;
      renderTable();
    });
    $('prev').addEventListener('click', () => {
      if (state.page > 0) state.page--;
      renderTable();
    });
    $('next').addEventListener('click', () => {
      state.page++;
      renderTable();
    });
    $('drawer-close').addEventListener('click', closeDrawer);
    $('backdrop').addEventListener('click', closeDrawer);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') closeDrawer();
    });
  }

  function start() {
    wire();
    checkHealth();
    setInterval(checkHealth, HEALTH_EVERY_MS);
    $('dashboard').hidden = false;
    loadHeader();
    loadValidation();
    resolveExperiment();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
