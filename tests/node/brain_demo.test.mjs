// `lorimet demo` watched in Chromium: client names that look like markup show as text (no
// element made of them, no dialog, no policy violation), and once Ctrl+C ends the demo the page
// says its server stopped. The demo's directory is gone afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import { launchBrowser, openPage, waitText } from './brain/browser.mjs';
import { lorimetPath } from './brain/daemon.mjs';
import { connected, stoppedShown } from './brain/page.mjs';

const FINAL_WAIT = 'the page stays open on this store; press Ctrl+C to finish and remove it';
const NAMES = ['<img src=x onerror=alert(1)>', 'Bob"'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The demo in its own process group, its lines as they come; `line(pred)` waits for one with a
// deadline of its own.
function startDemo(root) {
  const env = { ...process.env, HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'xdg'), TMPDIR: join(root, 't') };
  for (const name of ['NO_COLOR', 'CI', 'TERM', 'LORIMET_POLICY_FILE', 'LORIMET_NAMESPACE', 'LORIMET_BROWSER', 'LORIMET_DATA_DIR']) delete env[name];
  const child = spawn(lorimetPath(), ['demo', '--no-open', '--fast', '--agents', NAMES.join(',')], {
    env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    for (const w of waiting.splice(0)) w();
  });
  return {
    child, exited, lines,
    async line(pred, ms = 60000) {
      const until = Date.now() + ms;
      for (;;) {
        const found = lines.find(pred);
        if (found !== undefined) return found;
        const left = until - Date.now();
        if (left <= 0 || child.exitCode !== null) throw new Error(`no such line; seen ${JSON.stringify(lines)}`);
        await new Promise((resolve) => { waiting.push(resolve); setTimeout(resolve, Math.min(left, 200)); });
      }
    },
  };
}

test('names as text, then the server stopped', { timeout: 120000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'lorimet-demo-page-'));
  mkdirSync(join(root, 't'));
  mkdirSync(join(root, 'home'));
  const demo = startDemo(root);
  try {
    await demo.line((l) => l === FINAL_WAIT);
    const address = await demo.line((l) => l.startsWith('http://127.0.0.1:'));
    const p = await openPage(browser);
    try {
      await p.page.goto(address);
      await connected(p.page);
      for (const name of NAMES) await waitText(p.page, 'body', name);
      assert.equal(await p.page.$$eval('img[src="x"]', (es) => es.length), 0);
      process.kill(-demo.child.pid, 'SIGINT');
      await stoppedShown(p.page);
      await waitText(p.page, 'body', 'The server stopped.');
      p.clean();
    } finally {
      await p.close();
    }
    assert.deepEqual(await demo.exited, { code: 0, signal: null });
    assert.deepEqual(demo.lines.slice(-2), ["stopping the demo's daemon and removing its store", 'done; nothing was kept']);
    assert.deepEqual(readdirSync(join(root, 't')), []);
  } finally {
    // Ended as a person would, so that it stops its daemon and removes its directory.
    if (demo.child.exitCode === null) {
      process.kill(-demo.child.pid, 'SIGINT');
      if (await Promise.race([demo.exited.then(() => true), delay(30000, false)]) === false) {
        process.kill(-demo.child.pid, 'SIGKILL');
        await demo.exited;
      }
    }
    rmSync(root, { recursive: true, force: true });
  }
});
