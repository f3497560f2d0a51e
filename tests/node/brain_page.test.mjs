// The Brain page in Chromium against a real daemon holding project shop, written by two MCP
// clients: what the first load shows, keyboard use, a narrow screen, reduced motion, and the live
// stream (a put drawn before its load, a refused claim, a disconnect, and the daemon's stop).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { launchBrowser, openPage, waitText } from './brain/browser.mjs';
import { startDaemon, run } from './brain/daemon.mjs';
import { writeShop } from './brain/shop.mjs';
import { connected, stoppedShown, route, nodePoint, paintedPixels, upperPainted, nodeCount, nodesCounted, hover, text } from './brain/page.mjs';

let browser, daemon, agents;
before(async () => {
  [browser, daemon] = await Promise.all([launchBrowser(), startDaemon()]);
  agents = await writeShop(daemon);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

async function withPage(options, body) {
  const p = await openPage(browser, options);
  try {
    await body(p);
    p.clean();
  } finally {
    await p.close();
  }
}

test('the first load: connected, headline, figures, every panel, the node count and the drawing', { timeout: 90000 }, async () => {
  await withPage({}, async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    await page.waitForFunction(() => document.getElementById('p-attention').children.length > 0);
    const [summary, graph] = await Promise.all([route(daemon, 'summary', '?ns=shop'), route(daemon, 'graph', '?ns=shop')]);
    assert.equal(await text(page, '#status-word'), 'connected');
    assert.equal(await text(page, '#port'), `:${daemon.port}`);
    const twice = summary.headline.twice;
    assert.equal(await text(page, '.headline h1'), `${twice} ${twice === 1 ? 'thing' : 'things'} your agents did not have to learn twice`);
    const c = summary.headline.counts;
    assert.equal(await text(page, '.figures'), `${c.briefings} briefings served ${c.handoffs_picked_up} handoffs picked up `
      + `${c.dead_ends_not_repeated} dead ends not repeated ${c.stale_facts_caught} stale facts caught `
      + `${c.claim_conflicts_avoided} claim conflicts avoided`);
    assert.ok(c.briefings >= 1 && c.claim_conflicts_avoided >= 1, JSON.stringify(c));

    const rows = (id) => page.$$eval(`#${id} > .row`, (es) => es.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
    const handoffs = await rows('p-handoffs');
    assert.equal(handoffs.length, summary.handoffs.length);
    assert.match(handoffs[0], /^Claude Code → Codex CLI Schema half done; the API waits on it picked up as a \d+ B briefing \(about \d+ tokens\)/);
    const tasks = await rows('p-tasks');
    const holder = summary.tasks.find((t) => t.id === 'schema').held_by;
    assert.ok(holder, JSON.stringify(summary.tasks));
    assert.deepEqual(tasks.map((t) => t.replace(/lease \d+:\d\d/, 'lease m:ss')), ['Build the API blocked by schema', `Write the schema claimed by ${holder} · lease m:ss`]);
    assert.deepEqual(await rows('p-facts'), ['shop:fact:db The database is Postgres 16 src/db.rs unverified']);
    assert.deepEqual(await rows('p-lessons'), [`Mongo lacks the joins we need; see decision:db from discarded try-mongo · served in 0 briefings since`]);
    const briefings = await rows('p-briefings');
    assert.equal(briefings.length, summary.briefings.length);
    assert.match(briefings[0], /^to Codex CLI · \d+ B · about \d+ tokens/);
    assert.equal((await rows('p-autopilot')).length, 0);
    assert.match(await text(page, '#store'), /^store \d+ B · [\d,]+ commits retained · history from seq \d+$/);
    assert.equal(await text(page, '#build'), `page build ${summary.page_build}`);

    assert.match(await text(page, '#perf'), new RegExp(`^first paint \\d+ ms · ${graph.nodes.length} nodes · \\d+ fps$`));
    // A node is drawn where the layout puts the agents' column.
    const agent = await nodePoint(page, graph, 'agent:Claude Code');
    const alpha = await page.$eval('#lower', (c, [x, y]) => {
      const r = window.devicePixelRatio;
      return c.getContext('2d').getImageData(Math.round(x * r), Math.round(y * r), 1, 1).data[3];
    }, [agent.x - agent.box.x, agent.y - agent.box.y]);
    assert.ok(alpha > 0, 'nothing drawn at the agent');
  });
});

test('keyboard: Tab to the stage, arrows move the focus, Enter opens, Escape closes, / searches', { timeout: 90000 }, async () => {
  await withPage({}, async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    for (let i = 0; i < 40 && (await page.evaluate(() => document.activeElement?.id)) !== 'stage'; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'stage');
    assert.equal(await page.getAttribute('#stage', 'aria-label'),
      'The memory graph. Arrow keys move between nodes, Enter opens one, Escape closes.');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => !document.getElementById('tip').hidden);
    assert.match(await text(page, '#tip'), /^agent · connected Claude Code$/);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('#tip .title')?.textContent !== 'Claude Code');
    const label = await text(page, '#tip .title');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'sheet-title');
    assert.equal(await text(page, '#sheet-title'), label);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('sheet').hidden && document.getElementById('tip').hidden);
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'search');
    await page.keyboard.type('postgres/');
    assert.equal(await page.inputValue('#search'), 'postgres/');
  });
});

test('a narrow screen: one column of panels, the graph 46% of the viewport high, the lens note', { timeout: 90000 }, async () => {
  await withPage({ viewport: { width: 600, height: 900 } }, async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    assert.equal(await page.$eval('.panels', (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length), 1);
    assert.ok(Math.abs((await page.$eval('#stage', (e) => e.getBoundingClientRect().height)) - 414) < 1);
    assert.equal(await page.isVisible('#lens-note'), false);
    await page.click('#lenses button[data-lens="plan"]');
    assert.equal(await text(page, '#lens-note'), 'On a narrow screen the graph shows the current lens only.');
    assert.equal(await page.isVisible('#lens-note'), true);
    await page.click('#lenses button[data-lens="all"]');
    assert.equal(await page.isVisible('#lens-note'), false);
  });
});

test('motion: pulses paint after an event; reduced, the moving layer stays blank but rings still draw', { timeout: 90000 }, async () => {
  const samples = async (page, ms) => {
    const counts = [];
    for (const until = Date.now() + ms; Date.now() < until; await delay(40)) counts.push(await paintedPixels(page, 'upper'));
    return counts;
  };
  await withPage({}, async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    await agents.a.call('lorimet_put', { key: 'shop:note:moving', value: 'one' });
    await upperPainted(page);
    assert.equal(await page.$eval('#sheet', (e) => getComputedStyle(e).transitionDuration), '0.26s');
  });
  await withPage({ reducedMotion: 'reduce' }, async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    const before = await nodeCount(page);
    await agents.a.call('lorimet_put', { key: 'shop:note:still', value: 'two' });
    // The event has been applied once its node is counted; a pulse would show in the next second.
    await nodesCounted(page, before + 1);
    assert.deepEqual([...new Set(await samples(page, 1200))], [0]);
    assert.equal(await page.$eval('#sheet', (e) => getComputedStyle(e).transitionDuration), '0s');
    assert.equal(await page.$eval('.row', (e) => getComputedStyle(e).animationName), 'none');
    // Search hits and the focus still get their rings.
    await page.fill('#search', 'postgres');
    await upperPainted(page);
    await page.fill('#search', '');
    await upperPainted(page, false);
    await page.focus('#stage');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => !document.getElementById('tip').hidden);
    await upperPainted(page);
  });
});

test('live: a put is drawn before its load, a refused claim, a disconnect, and the daemon\'s stop', { timeout: 90000 }, async () => {
  await withPage({}, async (p) => {
    const { page } = p;
    // The stream's answer has come once its headers have: from then on no event is missed.
    const streaming = page.waitForResponse((r) => new URL(r.url()).pathname === '/events', { timeout: 60000 });
    await page.goto(daemon.url());
    await connected(page);
    await streaming;
    const before = await nodeCount(page);
    // Hold the graph answers, so the load that follows the put cannot be what draws its node.
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    await page.route('**/brain/graph*', async (r) => { await gate; await r.continue().catch(() => {}); });
    const from = p.requests.length;
    await agents.a.call('lorimet_put', { key: 'shop:note:live', value: 'drawn at once' });
    // The graph answers are held, so only the event can draw the node, however long it takes.
    await nodesCounted(page, before + 1);
    // The load the put asks for, stalled on its graph answer, is all the page asks meanwhile.
    const asked = () => p.data(from).map((r) => new URL(r.url).pathname).filter((x) => x !== '/brain/attention');
    for (const until = Date.now() + 60000; Date.now() < until && asked().length < 2; await delay(50));
    assert.deepEqual(asked().sort(), ['/brain/graph', '/brain/summary']);
    release();
    await page.unroute('**/brain/graph*');

    // A refused claim leaves the task claimed by its holder, once the panels it refreshes are back.
    const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/brain/summary', { timeout: 60000 });
    await agents.b.attempt('lorimet_task', { action: 'claim', id: 'schema' });
    await refreshed;
    const { tasks } = await route(daemon, 'summary', '?ns=shop');
    await waitText(page, '#p-tasks', `claimed by ${tasks.find((t) => t.id === 'schema').held_by} ·`);
    const graph = await route(daemon, 'graph', '?ns=shop');
    assert.match(await hover(page, graph, 'shop:task:schema'), /^task · by Claude Code · claimed Write the schema shop:task:schema$/);

    // A disconnect makes the agent away.
    const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/brain/summary', { timeout: 60000 });
    await agents.b.leave();
    let shown;
    for (const until = Date.now() + 60000; Date.now() < until; await delay(50)) {
      await page.mouse.move(1, 1);
      shown = await hover(page, graph, 'agent:Codex CLI');
      if (/ away /.test(shown)) break;
    }
    assert.match(shown, /^agent · away Codex CLI$/);
    // The panels' load the disconnect asks for is over (a second without a request), so that
    // what follows the stop is the page's own doing.
    await reloaded;
    for (let seen = -1, i = 0; seen !== p.requests.length && i < 10; i++) {
      seen = p.requests.length;
      await delay(1000);
    }

    // The daemon stops: the stream ends, one probe, then nothing at all.
    const count = p.requests.length;
    const stopped = await run(daemon, 'stop');
    assert.equal(stopped.code, 0, stopped.stderr);
    await stoppedShown(page);
    await delay(3000);
    assert.deepEqual(p.data(count).map((r) => new URL(r.url).pathname), ['/brain/summary']);
    assert.match(await text(page, '#perf'), /nodes/);
  });
});
