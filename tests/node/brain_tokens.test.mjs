// Where the Brain page keeps the daemon's read token: only in the address's fragment, in memory
// and in the `authorization` header. Links without a usable token, a wrong token, the theme's
// reload, and pages of other local origins that try to read the data.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { setTimeout as delay } from 'node:timers/promises';
import { launchBrowser, openPage } from './brain/browser.mjs';
import { startDaemon } from './brain/daemon.mjs';
import { writeShop } from './brain/shop.mjs';
import { connected, stoppedShown, text } from './brain/page.mjs';

let browser, daemon;
before(async () => {
  [browser, daemon] = await Promise.all([launchBrowser(), startDaemon()]);
  await writeShop(daemon);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

async function withPage(body, options) {
  const p = await openPage(browser, options);
  try {
    await body(p);
    p.clean();
  } finally {
    await p.close();
  }
}

test('a link without a usable token shows the notice and asks nothing', { timeout: 90000 }, async () => {
  const hex = 'abcdef0123456789';
  const links = ['', '#', `#t=${hex.slice(0, 15)}`, `#t=${hex.repeat(8)}0`, `#t=${hex.toUpperCase()}`, `#token=${hex}`,
    `?t=${hex}`];
  for (const link of links) {
    await withPage(async (p) => {
      await p.page.goto(daemon.url(link));
      await p.page.waitForFunction(() => document.getElementById('status-word').textContent === 'no token');
      await delay(300);
      assert.equal(await text(p.page, '#notice-token'), 'No token in this link. The Brain opens from the address lorimet brain '
        + "prints, which carries the daemon's read token after the #. Run it again and open that link.");
      assert.equal(await p.page.isVisible('#notice-stopped'), false);
      assert.deepEqual(p.data(), [], link);
    });
  }
});

test('the token after other fragment parameters connects; every request carries it in the header only', { timeout: 90000 }, async () => {
  await withPage(async (p) => {
    const { page, context } = p;
    await page.goto(daemon.url(`#x=1&t=${daemon.readToken}`));
    await connected(page);
    // search, open a node's sheet and preview an export, so that every kind of data request is made
    const searched = page.waitForRequest((r) => new URL(r.url()).pathname === '/brain/search', { timeout: 60000 });
    await page.fill('#search', 'postgres');
    await searched;
    await page.click('#p-tasks .row.link');
    await page.waitForFunction(() => /History/.test(document.getElementById('sheet-body').textContent));
    await page.click('#export');
    await page.waitForFunction(() => /Download/.test(document.getElementById('sheet-body').textContent));
    const data = p.data();
    for (const path of ['/brain/summary', '/brain/graph', '/brain/search', '/brain/entry', '/brain/export', '/events']) {
      assert.ok(data.some((r) => new URL(r.url).pathname === path), `no request to ${path}`);
    }
    for (const r of data) assert.equal(r.headers.authorization, `Bearer ${daemon.readToken}`, r.url);
    for (const r of p.requests) {
      assert.ok(!r.url.includes(daemon.readToken), r.url);
      assert.ok(r.url.startsWith(daemon.base), `a request to ${r.url}`);
    }
    assert.deepEqual(await context.cookies(), []);
    assert.deepEqual(await page.evaluate(async () => [localStorage.length, sessionStorage.length, (await indexedDB.databases()).length,
      (await caches.keys()).length]), [0, 0, 0, 0]);
    const log = daemon.log();
    assert.ok(!log.includes(daemon.readToken) && !log.includes(daemon.token), 'a token reached the daemon\'s log');
  });
});

test('a wrong token of the right shape is refused and stops the page', { timeout: 90000 }, async () => {
  await withPage(async (p) => {
    await p.page.goto(daemon.url(`#t=${'0'.repeat(64)}`));
    await stoppedShown(p.page);
    await delay(500);
    assert.deepEqual(p.data().map((r) => new URL(r.url).pathname), ['/brain/summary']);
  });
});

test('the theme reloads the page with the fragment, so it stays connected', { timeout: 90000 }, async () => {
  await withPage(async ({ page }) => {
    await page.goto(daemon.url());
    await connected(page);
    await Promise.all([page.waitForURL(/\?light#t=/), page.click('#theme')]);
    await connected(page);
    assert.equal(page.url(), `${daemon.base}/brain?light#t=${daemon.readToken}`);
    assert.equal(await page.getAttribute('#theme', 'aria-pressed'), 'true');
    assert.equal(await page.$eval('html', (e) => getComputedStyle(e).getPropertyValue('--bg').trim()), '#ffffff');
    await Promise.all([page.waitForURL((u) => !u.search), page.click('#theme')]);
    await connected(page);
    assert.equal(page.url(), daemon.url());
    assert.equal(await page.getAttribute('#theme', 'aria-pressed'), 'false');
  });
});

test('a page of another local origin cannot read the data, even holding the token', { timeout: 90000 }, async () => {
  const other = createServer((_req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    const origins = [`http://127.0.0.1:${other.address().port}/`, `http://localhost:${other.address().port}/`];
    for (const origin of origins) {
      await withPage(async ({ page }) => {
        await page.goto(origin);
        const outcome = await page.evaluate(async ([url, token]) => {
          try {
            const answer = await fetch(url, { headers: { authorization: `Bearer ${token}` } });
            return `read ${answer.status}: ${(await answer.text()).slice(0, 40)}`;
          } catch (e) {
            return e.name;
          }
        }, [`${daemon.base}/brain/summary`, daemon.readToken]);
        assert.equal(outcome, 'TypeError', origin);
      });
    }
  } finally {
    await new Promise((resolve) => other.close(resolve));
  }
});
