// Memory's texts reach the Brain page only as text, in every place the page shows them and in an
// exported file opened from disk, where escaping is the only protection; and the export itself:
// its preview, its download, and the file working on its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, openPage } from './brain/browser.mjs';
import { startDaemon } from './brain/daemon.mjs';
import { writeShop, writeHostile, HOSTILE } from './brain/shop.mjs';
import { connected, route, nodePoint, upperPainted, text } from './brain/page.mjs';

const AWS = 'AKIAIOSFODNN7EXAMPLE';
let browser, daemon, writer, scratch;
before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'lorimet-export-'));
  [browser, daemon] = await Promise.all([launchBrowser(), startDaemon()]);
  ({ a: writer } = await writeShop(daemon));
  await writeHostile(daemon);
  await writer.call('lorimet_put', { key: 'shop:note:aws', value: `deploy with ${AWS}`, allow_secret: 'aws-access-key' });
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

async function withPage(body, options) {
  const p = await openPage(browser, { acceptDownloads: true, ...options });
  try {
    await body(p);
    p.clean();
  } finally {
    await p.close();
  }
}

// Nothing from memory became markup: no handler attribute, no script but the page's own, no
// `javascript:` address, no image or frame.
async function noMarkupFromMemory(page, scripts) {
  const found = await page.evaluate(() => ({
    handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name))).map((e) => e.outerHTML.slice(0, 80)),
    scripts: [...document.scripts].map((s) => s.getAttribute('src') ?? 'inline'),
    addresses: [...document.querySelectorAll('[href], [src], [action], [formaction], [xlink\\:href]')]
      .map((e) => e.getAttribute('href') ?? e.getAttribute('src') ?? e.getAttribute('action') ?? '').filter((a) => /javascript:/i.test(a)),
    embedded: document.querySelectorAll('img, iframe, object, embed, frame').length,
  }));
  assert.deepEqual(found, { handlers: [], scripts, addresses: [], embedded: 0 });
}
const shows = async (page, selector, strings = HOSTILE) => {
  const shown = await page.$eval(selector, (e) => e.textContent);
  for (const s of strings) assert.ok(shown.includes(s), `${selector} does not show ${s}`);
};
const sheetLoaded = (page) => page.waitForFunction(() => /History|Connected to/.test(document.getElementById('sheet-body').textContent));

test('memory texts show as text in panels, sheets, the tooltip, the pickers and the compare sheet', { timeout: 90000 }, async () => {
  await withPage(async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    await shows(page, '#p-tasks');
    await shows(page, '#p-handoffs');
    await shows(page, '#p-lessons');
    await shows(page, '#p-facts');
    const graph = await route(daemon, 'graph', '?ns=shop');

    // The tooltip and the sheet of a node whose key, value and metadata hold the strings.
    const [script] = HOSTILE;
    const note = await nodePoint(page, graph, `shop:note:${script}`);
    await page.mouse.move(note.x, note.y);
    await page.waitForFunction(() => !document.getElementById('tip').hidden);
    await shows(page, '#tip', [`shop:note:${script}`]);
    await page.mouse.click(note.x, note.y);
    await sheetLoaded(page);
    await shows(page, '#sheet', [`shop:note:${script}`, ...HOSTILE]);
    assert.equal(await text(page, '#sheet-kind'), `entry · written by ${HOSTILE[1]}`);
    // every metadata pair the entry route answers, the writer's among them
    const meta = await page.$$eval('#sheet-body li', (es) => es.map((e) => e.textContent));
    assert.ok(meta.some((m) => m.startsWith(script)), meta.join('\n'));
    assert.ok(meta.some((m) => m.startsWith(`lorimet.by ${HOSTILE[1]}`)), meta.join('\n'));
    await page.keyboard.press('Escape');

    // A fact's sheet lists its hostile source path; an agent's its hostile name.
    await page.click('#p-facts .row.link');
    await sheetLoaded(page);
    await shows(page, '#sheet-body', [`src/${HOSTILE[0]}.rs`]);
    await page.click('#sheet-body .nodelink');
    await page.waitForFunction(() => /Connected to/.test(document.getElementById('sheet-body').textContent));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('sheet').hidden);

    // Branch names in the pickers and in the compare sheet.
    const branches = await page.$$eval('#branch option', (os) => os.map((o) => o.textContent));
    for (const b of [HOSTILE[0], HOSTILE[3]]) assert.ok(branches.includes(b), branches.join(' '));
    await page.click('#compare');
    await page.selectOption('#sheet-body select >> nth=1', HOSTILE[0]);
    await page.click('#sheet-body .pickers button');
    await page.waitForFunction(() => /differ/.test(document.getElementById('sheet-body').textContent));
    await shows(page, '#sheet-body', [`shop:note:on-${HOSTILE[0]}`, `${HOSTILE[0]}: ${HOSTILE.join(' ')}`]);
    await page.keyboard.press('Escape');

    // The export sheet, viewing the hostile branch.
    await page.waitForFunction(() => document.getElementById('sheet').hidden);
    await page.selectOption('#branch', HOSTILE[3]);
    await page.waitForFunction((b) => document.getElementById('branch').value === b, HOSTILE[3]);
    await page.click('#export');
    await page.waitForFunction(() => /Download/.test(document.getElementById('sheet-body').textContent));
    await shows(page, '#sheet-body', [`of shop on ${HOSTILE[3]}`]);
    await noMarkupFromMemory(page, ['/brain/app.js']);
  });
});

// The data script's text in an exported file, and the file with it replaced (its hash in the
// file's own content policy replaced too, so the changed file still runs).
function dataScript(html) {
  const start = html.indexOf('<script>window.LORIMET_EXPORT = ') + '<script>'.length;
  const end = html.indexOf('</script>', start);
  return [start, end];
}
function withData(html, change) {
  const [start, end] = dataScript(html);
  const old = html.slice(start, end);
  const data = JSON.parse(old.slice('window.LORIMET_EXPORT = '.length, -1));
  change(data);
  const text = `window.LORIMET_EXPORT = ${JSON.stringify(data).replaceAll('</', '<\\/').replaceAll('<!--', '<\\u0021--')};`;
  const hash = (s) => createHash('sha256').update(s).digest('base64');
  return (html.slice(0, start) + text + html.slice(end)).replace(`'sha256-${hash(old)}'`, `'sha256-${hash(text)}'`);
}

async function download(page) {
  await page.click('#export');
  await page.waitForFunction(() => /Download/.test(document.getElementById('sheet-body').textContent));
  const [saved] = await Promise.all([page.waitForEvent('download'), page.click('#sheet-body button.tool')]);
  await page.waitForFunction(() => /saved by your browser/.test(document.getElementById('sheet-body').textContent));
  const path = join(scratch, saved.suggestedFilename());
  await saved.saveAs(path);
  return { name: saved.suggestedFilename(), path };
}

async function fromDisk(path, body) {
  await withPage(async (p) => {
    await p.page.goto(pathToFileURL(path).href);
    await p.page.waitForFunction(() => document.getElementById('status-word').textContent === 'exported');
    await body(p);
    await noMarkupFromMemory(p.page, ['inline', 'inline']);
    assert.deepEqual(p.requests.map((r) => r.url), [pathToFileURL(path).href]);
  });
}

test('export: the preview, the download, and the file opened from disk', { timeout: 90000 }, async () => {
  let file;
  await withPage(async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    const preview = await route(daemon, 'export', '?ns=shop&branch=main&preview=1');
    file = await download(page);
    const sheet = await text(page, '#sheet-body');
    assert.ok(sheet.startsWith(`One self-contained file: this page, with ${preview.entries} entries and ${preview.nodes} nodes of shop on main, `
      + `about ${Math.round(preview.bytes / 1024)} kB It opens from disk, needs no daemon, and reaches out to nothing.`), sheet);
    assert.ok(sheet.includes('entry.shop:note:aws.value aws-access-key'), sheet);
    assert.equal(await page.textContent('#sheet-body h3'), 'Withheld as possible credentials');
    assert.equal(file.name, preview.file);
  });
  const html = readFileSync(file.path, 'utf8');
  assert.ok(!html.includes(AWS) && !html.includes(daemon.readToken) && !html.includes(daemon.token));
  const seq = JSON.parse(html.slice(...dataScript(html)).slice('window.LORIMET_EXPORT = '.length, -1)).seq;

  await fromDisk(file.path, async ({ page }) => {
    assert.equal(await text(page, '#banner'), `An export of project shop on branch main at seq ${seq}, made by Lorimet 0.3.0. It carries a `
      + "copy of the view and nothing moves. Search here is a plain word match, not the engine's ranking. 1 value was withheld as a possible credential.");
    assert.equal(await page.title(), 'Lorimet · The Brain · export');
    assert.deepEqual(await page.$$eval('#ns, #branch', (es) => es.map((e) => e.disabled)), [true, true]);
    assert.equal(await page.isVisible('#compare'), false);
    assert.equal(await page.isVisible('#export'), false);
    await shows(page, '#p-tasks');
    await shows(page, '#p-lessons');
    // A node's sheet comes from the file's data.
    await page.click('#p-facts .row.link:has-text("shop:fact:db")');
    await sheetLoaded(page);
    await shows(page, '#sheet-body', ['The database is Postgres 16']);
    // Escape closes the sheet and clears the focus, whose ring leaves the moving layer.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('sheet').hidden);
    await upperPainted(page, false);
    // Search matches every word.
    await page.fill('#search', 'postgres DATABASE');
    await upperPainted(page);
    // A word no entry holds: the rings go.
    await page.fill('#search', 'postgres zebra');
    await upperPainted(page, false);
  });

  // With a second withheld value the banner speaks of values; an entry the data lacks is "not in this export".
  await writer.call('lorimet_put', { key: 'shop:note:aws2', value: `${AWS.slice(0, -1)}X`, allow_secret: 'aws-access-key' });
  await withPage(async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    file = await download(page);
  });
  const lacking = join(scratch, 'lacking.html');
  writeFileSync(lacking, withData(readFileSync(file.path, 'utf8'), (data) => { delete data.entries['shop:fact:db']; }));
  await fromDisk(lacking, async ({ page }) => {
    assert.match(await text(page, '#banner'), / 2 values were withheld as a possible credential\.$/);
    await page.click('#p-facts .row.link:has-text("shop:fact:db")');
    await page.waitForFunction(() => /not in this export/.test(document.getElementById('sheet-body').textContent));
  });
});
