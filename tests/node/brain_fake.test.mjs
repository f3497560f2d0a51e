// The Brain page in Chromium against a stand-in daemon with canned answers: the panels' texts,
// another daemon's port in a summary or a hello, the stream's end and its one probe, and a burst
// of events reconciled by at most two loads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { launchBrowser, openPage, waitText } from './brain/browser.mjs';
import { startFake, emptySummary, emptyGraph } from './brain/fake.mjs';
import { nodePoint } from './brain/page.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Runs `body` with a fake serving `routes` and a fresh page; checks the page stayed clean.
async function withPage(routes, body, options) {
  const fake = await startFake({ routes });
  const p = await openPage(browser, options);
  try {
    await body(fake, p);
    p.clean();
  } finally {
    await p.close();
    await fake.close();
  }
}
const text = (page, selector) => page.$eval(selector, (e) => e.textContent.replace(/\s+/g, ' ').trim());
const stoppedShown = async (page) => {
  await page.waitForFunction(() => document.getElementById('status-word').textContent === 'stopped');
  assert.equal(await page.title(), 'Lorimet · The Brain · stopped');
  assert.equal(await page.isVisible('#notice-stopped'), true);
  assert.deepEqual(await page.$$eval('#search, #slider, #ns, #branch, #compare, #export', (es) => es.map((e) => e.disabled)),
    [true, true, true, true, true, true]);
};
const dataPaths = (fake, from = 0) => fake.requests.slice(from).filter((r) => !/^\/brain(\/app\.(css|js))?$/.test(r.path)).map((r) => r.path);

const RICH = (port) => emptySummary({
  port, seq: 42, namespace: 'shop', namespaces: [], branches: ['main', 'try'], policy: 'brain on; autopilot off',
  page_build: '0123456789ab',
  headline: { twice: 1, counts: { briefings: 3, handoffs_picked_up: 1, dead_ends_not_repeated: 2, stale_facts_caught: 4, claim_conflicts_avoided: 5 } },
  handoffs: [
    { key: 'shop:handoff:0002', by: 'Claude Code', summary: 'schema half done', blockers: ['waiting on review', 'CI red'],
      picked_up: { to: 'Codex CLI', bytes: 1080, approx_tokens: 270, seq: 9, next: ['Build the API', 'x'] } },
    { key: 'shop:handoff:0001', by: null, summary: 'first note', blockers: [], picked_up: null },
  ],
  tasks: [
    { key: 'shop:task:a', id: 'a', title: 'Write the schema', status: 'claimed', held_by: 'Claude Code', seconds_left: 65, accept: 'make test', ready: true },
    { key: 'shop:task:b', id: 'b', title: '', status: 'open', held_by: null, seconds_left: null, ready: false, blocked_by: ['a', 'c'] },
    { key: 'shop:task:c', id: 'c', title: 'Ship', status: 'done', held_by: null, ready: true },
    { key: 'shop:task:d', id: 'd', title: 'Docs', status: 'open', held_by: null, ready: true },
  ],
  facts: [
    { key: 'shop:fact:db', value: 'postgres 16', sources: ['src/db.rs', 'src/pool.rs'], state: 'stale' },
    { key: 'shop:fact:tls', value: 'tls on', sources: ['src/tls.rs'], state: 'fresh' },
  ],
  lessons: [
    { key: 'shop:lesson:0002', lesson: 'mongo lacks joins', branch: 'try-mongo', task: null, served: 1 },
    { key: 'shop:lesson:0001', lesson: 'do not retry', branch: null, task: 'shop:task:a', served: 0 },
  ],
  briefings: [
    // Carried keys are counted by family (singular words); what was cut, by the briefing's
    // sections, whose names are plural already.
    { order: 7, to: 'Codex CLI', bytes: 1080, approx_tokens: 270, seq: 9, carried: { fact: 2, handoff: 1 }, keys: [], omitted: { decisions: 1006, facts: 676, tasks: 1 }, since_commits: 4, task: 'b' },
    { order: 6, to: 'Claude Code', bytes: 30, approx_tokens: 8, seq: 2, carried: {}, keys: [], omitted: {}, since_commits: null, task: null },
  ],
  footer: { store_bytes: 1_549_999, commits_retained: 12345, history_from_seq: 3, branch_entries: 9 },
});

test('the project picker shows the project drawn and offers every project with entries', { timeout: 90000 }, async () => {
  // A client without a project wrote last: the summary draws `default`, which holds no entries.
  await withPage({
    summary: (q, f) => emptySummary({ port: f.port, seq: 3, namespace: q.ns ?? 'default', namespaces: ['alpha', 'beta'], branches: ['main'] }),
    graph: () => emptyGraph({ seq: 3 }),
  }, async (fake, { page }) => {
    await page.goto(fake.url());
    const options = () => page.$$eval('#ns option', (os) => os.map((o) => [o.value, o.selected]));
    await page.waitForFunction(() => document.querySelectorAll('#ns option').length === 3);
    assert.deepEqual(await options(), [['default', true], ['alpha', false], ['beta', false]]);
    // Choosing the first project with entries draws it; a project drawn that has entries is
    // listed once, in its place.
    const from = fake.requests.length;
    await page.selectOption('#ns', 'alpha');
    await page.waitForFunction(() => document.querySelectorAll('#ns option').length === 2);
    assert.deepEqual(await options(), [['alpha', true], ['beta', false]]);
    assert.ok(fake.requests.slice(from).some((r) => r.path === '/brain/summary' && /[?&]ns=alpha\b/.test(r.query)),
      fake.requests.slice(from).map((r) => r.path + r.query).join(' '));
  });
});

test('panels, headline and footer from a summary', { timeout: 90000 }, async () => {
  const graph = emptyGraph({ seq: 42, nodes: [['shop:task:a', 5, 'Write the schema', 4, 32767, 1, 'claimed', null],
    ['brief:000000000007', 1, 'briefing · 1080 B · to Codex CLI', 1, 32767, 9, null, null]] });
  await withPage({
    summary: (_q, f) => RICH(f.port),
    graph: () => graph,
    attention: () => ({ namespace: 'shop', branch: 'main', attention: [{ kind: 'stale_fact', title: 'Fact went stale', detail: 'fact:db · re-check before trusting', keys: ['shop:fact:db'] }] }),
  }, async (fake, { page }) => {
    await page.goto(fake.url());
    await waitText(page, '#p-attention', 'Fact went stale');
    assert.equal(await text(page, '.headline h1'), '1 thing your agents did not have to learn twice');
    assert.equal(await text(page, '.figures'),
      '3 briefings served 1 handoffs picked up 2 dead ends not repeated 4 stale facts caught 5 claim conflicts avoided');
    const rows = (id) => page.$$eval(`#${id} > *`, (es) => es.map((e) => [...e.querySelectorAll('.line, .word')].map((l) => l.textContent.trim())));
    assert.deepEqual(await rows('p-handoffs'), [
      ['Claude Code → Codex CLI', 'schema half done', 'picked up as a 1080 B briefing (about 270 tokens) · then took “Build the API”', 'blocked: waiting on review; CI red'],
      ['someone → waiting for pickup', 'first note'],
    ]);
    assert.deepEqual(await rows('p-tasks'), [
      ['Write the schema', 'make test', 'claimed by Claude Code · lease 1:05'],
      ['b', 'blocked by a, c'],
      ['Ship', 'done'],
      ['Docs', 'ready'],
    ]);
    assert.deepEqual(await rows('p-facts'), [
      ['shop:fact:db', 'postgres 16', 'src/db.rs, src/pool.rs changed', 'stale'],
      ['shop:fact:tls', 'tls on', 'src/tls.rs', 'fresh'],
    ]);
    assert.deepEqual(await rows('p-lessons'), [
      ['mongo lacks joins', 'from discarded try-mongo · served in 1 briefing since'],
      ['do not retry', 'from task shop:task:a · served in 0 briefings since'],
    ]);
    assert.deepEqual(await rows('p-briefings'), [
      ['to Codex CLI · 1080 B · about 270 tokens', '2 facts, 1 handoff · cut to fit: 1006 decisions, 676 facts, 1 task · since last look: 4 commits'],
      ['to Claude Code · 30 B · about 8 tokens', 'empty project: a hint to start'],
    ]);
    assert.equal(await text(page, '#p-autopilot'), 'Nothing yet. Autopilot is off until a repository switches it on.');
    assert.deepEqual(await rows('p-attention'), [['Fact went stale', 'fact:db · re-check before trusting']]);
    assert.equal(await text(page, '#store'), 'store 1.5 MB · 12,345 commits retained · history from seq 3');
    assert.equal(await text(page, '#policy'), 'policy: brain on; autopilot off');
    assert.equal(await text(page, '#build'), 'page build 0123456789ab');
    // An empty list of projects still offers the summary's own.
    assert.deepEqual(await page.$$eval('#ns option', (os) => os.map((o) => [o.value, o.selected])), [['shop', true]]);
    assert.deepEqual(await page.$$eval('#branch option', (os) => os.map((o) => [o.value, o.selected])), [['main', true], ['try', false]]);
    // A row whose key the graph holds is a button that opens its node; the others are not.
    assert.deepEqual(await page.$$eval('#p-tasks > *', (es) => es.map((e) => e.tagName)), ['BUTTON', 'DIV', 'DIV', 'DIV']);
    // A summary to connect; then the first load asks for the summary and the graph together, and
    // for the attention the summary lacked.
    const paths = dataPaths(fake);
    assert.equal(paths[0], '/brain/summary');
    assert.deepEqual(paths.slice(1, 3).sort(), ['/brain/graph', '/brain/summary']);
    assert.ok(paths.includes('/brain/attention'), paths.join(' '));
    // The briefing's own sheet lists the same counts.
    const brief = await nodePoint(page, graph, 'brief:000000000007');
    await page.mouse.click(brief.x, brief.y);
    await page.waitForFunction(() => document.getElementById('sheet-title').textContent === 'briefing · 1080 B · to Codex CLI');
    const listed = (title) => page.$$eval('#sheet-body h3', (hs, t) => [...hs.find((h) => h.textContent === t).nextElementSibling.children]
      .map((li) => li.textContent), title);
    assert.deepEqual(await listed('Carried'), ['2 facts', '1 handoff']);
    assert.deepEqual(await listed('Cut to fit'), ['1006 decisions', '676 facts', '1 task']);
  });
});

test('a load redraws only the panels whose rows changed', { timeout: 90000 }, async () => {
  let loads = 0;
  const summary = (_q, f) => {
    const s = RICH(f.port);
    loads++;
    // every load a new footer; from the third on, one more fact
    s.footer = { ...s.footer, store_bytes: loads };
    if (loads >= 3) s.facts = [...s.facts, { key: 'shop:fact:new', value: 'new', sources: [], state: 'fresh' }];
    return s;
  };
  await withPage({ summary }, async (fake, { page }) => {
    await page.goto(fake.url());
    await waitText(page, '#p-tasks', 'Write the schema');
    await Promise.all([fake.waitFor('/events'), fake.waitFor('/brain/attention')]);
    const task = await page.$('#p-tasks > *');
    const fact = await page.$('#p-facts > *');
    const put = { kind: 'operation', client: 'A', namespace: 'shop', branch: 'main', operation: 'put', key: 'shop:note:x', ok: true };
    fake.push(put);
    // the connecting summary, the first load's, then the load after the put
    await waitText(page, '#store', 'store 3 B');
    // The facts changed and were drawn again; the tasks did not, and their rows stayed as they were.
    await waitText(page, '#p-facts', 'shop:fact:new');
    assert.deepEqual(await Promise.all([task.evaluate((e) => e.isConnected), fact.evaluate((e) => e.isConnected)]), [true, false]);
  });
});

test('a long panel draws only the rows in view, and the keyboard still reaches every row', { timeout: 90000 }, async () => {
  const keys = Array.from({ length: 1000 }, (_, i) => `shop:fact:f${String(i).padStart(4, '0')}`);
  const summary = (_q, f) => emptySummary({
    port: f.port, facts: keys.map((key, i) => ({ key, value: `value ${i}`, sources: ['src/a.rs'], state: 'fresh' })),
  });
  const graph = () => emptyGraph({ nodes: keys.map((key, i) => [key, 6, null, 5, i * 60, i + 1, null, null]) });
  await withPage({ summary, graph }, async (fake, { page }) => {
    await page.goto(fake.url());
    await page.waitForSelector('#p-facts.windowed > .row.link[data-index="0"]');
    // The window scrolls over all 1,000 rows once their height is known (a ResizeObserver tells).
    await page.waitForFunction(() => {
      const box = document.getElementById('p-facts');
      return box.scrollHeight >= 1000 * box.querySelector(':scope > .row').offsetHeight;
    });
    const facts = await page.$eval('#p-facts', (box) => ({ rows: box.querySelectorAll(':scope > .row').length, view: box.clientHeight }));
    assert.ok(facts.rows < 100, `${facts.rows} rows drawn`);
    assert.ok(facts.view < 1000, `${facts.view} px high`);
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      const box = document.getElementById('p-facts').getBoundingClientRect();
      const at = e.getBoundingClientRect();
      return { index: e.dataset.index ?? null, key: e.querySelector('code')?.textContent ?? null,
        inView: at.top >= box.top - 1 && at.bottom <= box.bottom + 1 };
    });
    await page.focus('#p-facts > .row[data-index="0"]');
    await page.keyboard.press('End');
    assert.deepEqual(await focused(), { index: '999', key: 'shop:fact:f0999', inView: true });
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await focused(), { index: '997', key: 'shop:fact:f0997', inView: true });
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), { index: '2', key: 'shop:fact:f0002', inView: true });
    await page.keyboard.press('PageDown');
    assert.ok(Number((await focused()).index) > 2);
    // Past the last row Tab leaves the panel, and Shift+Tab comes back to that last row.
    await page.keyboard.press('End');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('p-facts').contains(document.activeElement)), false);
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await focused(), { index: '999', key: 'shop:fact:f0999', inView: true });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('sheet-title').textContent === 'f0999');
    await page.keyboard.press('Escape');
    // Scrolling brings the rows in view as elements and lets the others go.
    await page.$eval('#p-facts', (box) => { box.scrollTop = box.scrollHeight / 2; });
    await page.waitForFunction(() => document.querySelector('#p-facts > .row[data-index="500"]')
      && !document.querySelector('#p-facts > .row[data-index="0"]'));
    assert.equal(await page.$eval('#p-facts > .row[data-index="500"] code', (e) => e.textContent), 'shop:fact:f0500');
  });
});

test('a whole drawing of many edges, made a slice per frame, ends with everything drawn', { timeout: 90000 }, async () => {
  // 2,000 entries each written by agent A: enough edges to be drawn in slices; a fact above them
  // that goes stale from an event, which draws the whole graph again.
  let stale = false;
  const graph = () => emptyGraph({
    agents: ['A'],
    nodes: [
      ['agent:A', 0, 'A', 0, 32767, 1, 'connected', null],
      ['shop:fact:hot', 6, null, 5, 1000, 2, stale ? 'stale' : null, null],
      ...Array.from({ length: 2000 }, (_, i) => [`shop:note:n${String(i).padStart(4, '0')}`, 7, null, 5, 8000 + i * 28, 3 + i, null, 0]),
    ],
    edges: Array.from({ length: 2000 }, (_, i) => [0, 2 + i, 'wrote']),
  });
  await withPage({ graph }, async (fake, { page }) => {
    await page.goto(fake.url());
    await page.waitForFunction(() => /^first paint \d+ ms/.test(document.getElementById('perf').textContent));
    await fake.waitFor('/events');
    const colourAt = (y) => page.$eval('#lower', (c, at) => {
      const box = c.getBoundingClientRect(), r = window.devicePixelRatio;
      const x = box.width * 0.86, yy = 0.11 * box.height + (0.78 * box.height * at) / 65535;
      return [...c.getContext('2d').getImageData(Math.round(x * r), Math.round(yy * r), 1, 1).data];
    }, y);
    assert.deepEqual(await colourAt(1000), [0x9e, 0xb3, 0xc2, 255]);
    stale = true;
    fake.push({ kind: 'operation', client: 'A', namespace: 'shop', branch: 'main', operation: 'fact', key: 'shop:fact:hot', detail: 'stale', ok: true });
    await page.waitForFunction(() => {
      const c = document.getElementById('lower'), box = c.getBoundingClientRect(), r = window.devicePixelRatio;
      const y = 0.11 * box.height + (0.78 * box.height * 1000) / 65535;
      const [red, green, blue] = c.getContext('2d').getImageData(Math.round(box.width * 0.86 * r), Math.round(y * r), 1, 1).data;
      return red === 0xf2 && green === 0xb8 && blue === 0x66;
    });
    // The rest came with it: the last entry and the agent are drawn.
    assert.deepEqual(await colourAt(8000 + 1999 * 28), [0x9e, 0xb3, 0xc2, 255]);
    const agent = await page.$eval('#lower', (c) => {
      const box = c.getBoundingClientRect(), r = window.devicePixelRatio;
      return [...c.getContext('2d').getImageData(Math.round(box.width * 0.06 * r), Math.round((0.11 + 0.78 * 32767 / 65535) * box.height * r), 1, 1).data];
    });
    assert.deepEqual(agent, [0xe6, 0xed, 0xf3, 255]);
  });
});

test('empty panels say so', { timeout: 90000 }, async () => {
  await withPage({ summary: (_q, f) => emptySummary({ port: f.port, policy: 'none' }) }, async (fake, { page }) => {
    await page.goto(fake.url());
    await waitText(page, '#p-attention', 'Nothing needs attention.');
    const empties = await page.$$eval('.rows', (es) => es.map((e) => e.textContent.trim()));
    assert.deepEqual(empties, ['No handoff yet.', 'No tasks yet.', 'No facts yet.', 'No lessons yet. A discarded fork can leave one.',
      'None yet.', 'Nothing yet. Autopilot is off until a repository switches it on.', 'Nothing needs attention.']);
    assert.equal(await text(page, '#policy'), 'policy: none in force');
    assert.equal(await text(page, '#store'), 'store 0 B · 0 commits retained · history from seq 0');
  });
});

test('a summary or a hello from another port stops the page for good', { timeout: 90000 }, async () => {
  await withPage({ summary: (_q, f) => emptySummary({ port: f.port + 1 }) }, async (fake, { page }) => {
    await page.goto(fake.url());
    await stoppedShown(page);
    await delay(600);
    assert.deepEqual(dataPaths(fake), ['/brain/summary']);
  });
  await withPage({}, async (fake, { page }) => {
    fake.helloPort = fake.port + 1;
    await page.goto(fake.url());
    await stoppedShown(page);
    const count = fake.requests.length;
    fake.push({ kind: 'operation', client: 'A', namespace: 'shop', branch: 'main', operation: 'put', key: 'shop:fact:x', ok: true });
    await delay(800);
    assert.deepEqual(dataPaths(fake, count), []);
  });
});

test('the end of the event stream: one probe, then stopped, then silence', { timeout: 90000 }, async () => {
  await withPage({}, async (fake, { page }) => {
    await page.goto(fake.url());
    await page.waitForFunction(() => document.getElementById('status-word').textContent === 'connected');
    // the first load is over once its attention has been asked for and the stream is open
    await Promise.all([fake.waitFor('/events'), fake.waitFor('/brain/attention')]);
    const count = fake.requests.length;
    fake.endEvents();
    await stoppedShown(page);
    await delay(3000);
    assert.deepEqual(dataPaths(fake, count), ['/brain/summary']);
    assert.equal(await text(page, '#notice-stopped'), 'The server stopped. This page was served by a Lorimet daemon that is no '
      + 'longer running. Run lorimet brain again for a fresh link. Nothing here updates any more.');
  });
});

test('two hundred events inside 300 ms give at most two loads', { timeout: 90000 }, async () => {
  await withPage({}, async (fake, { page }) => {
    // The page's clock is held still while the burst arrives, so the burst fits in its 300 ms
    // on any machine; the loads it schedules come only as the clock is moved on.
    await page.clock.install();
    // Marks the moment the page has read the burst's last event (it handles each as it reads it).
    await page.addInitScript(() => {
      const parse = JSON.parse;
      JSON.parse = function (text, reviver) {
        const value = parse.call(this, text, reviver);
        if (value && value.key === 'shop:fact:f199') globalThis.burstRead = true;
        return value;
      };
    });
    await page.goto(fake.url());
    await page.waitForFunction(() => document.getElementById('status-word').textContent === 'connected');
    await Promise.all([fake.waitFor('/events'), fake.waitFor('/brain/attention')]);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const count = fake.requests.length;
    for (let i = 0; i < 200; i++) {
      fake.push({ kind: 'operation', client: 'A', namespace: 'shop', branch: 'main', operation: 'put', key: `shop:fact:f${i}`, ok: true });
    }
    await page.waitForFunction(() => globalThis.burstRead === true, null, { polling: 50, timeout: 60000 });
    await page.clock.runFor(300);
    // Past the longest reconcile wait: the burst's load, and a while for any later one.
    await page.clock.runFor(6000);
    await fake.waitFor('/brain/summary', count);
    await fake.waitFor('/brain/graph', count);
    await page.clock.runFor(6000);
    await delay(1500);
    const loads = dataPaths(fake, count).filter((p) => p === '/brain/summary').length;
    assert.ok(loads >= 1 && loads <= 2, `${loads} loads`);
    assert.equal(dataPaths(fake, count).filter((p) => p === '/brain/graph').length, loads);
  });
});
