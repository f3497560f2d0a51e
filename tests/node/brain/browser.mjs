// The system's headless Chromium, steered by playwright-core: one browser per test file, a fresh
// context per case. Every page counts its dialogs, content-policy violations (from a listener in
// place before the page's own script runs) and uncaught errors, so a case can ask for none.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

// Its own background connections (updates, sync, QUIC probes) would fail on this closed network.
export const CHROMIUM_ARGS = [
  '--no-sandbox', // the tests run as root
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
];

export function chromiumPath() {
  try {
    return execFileSync('/bin/sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not installed: scripts/setup.sh installs it');
  }
}

// `launch` gives every browser a fresh, temporary user-data directory of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS, timeout: 30000,
  });
}

// A fresh context and page. `options` go to the context (viewport, reducedMotion, ...).
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  context.setDefaultTimeout(10000);
  const problems = { dialogs: [], violations: [], errors: [] };
  const requests = [];
  await context.exposeBinding('__brainViolation', (_source, what) => problems.violations.push(what));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__brainViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  const page = await context.newPage();
  page.on('dialog', (dialog) => {
    problems.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => problems.errors.push(String(error?.stack ?? error)));
  page.on('request', (request) => {
    requests.push({ url: request.url(), method: request.method(), headers: request.headers(), at: Date.now() });
  });
  return {
    context, page, problems, requests,
    // The data requests (routes under /brain/ and the event stream) since index `from`.
    data(from = 0) {
      return requests.slice(from).filter((r) => /\/brain\/(?!app\.)|\/events$/.test(new URL(r.url).pathname));
    },
    clean() {
      assert.deepEqual(problems, { dialogs: [], violations: [], errors: [] });
    },
    async close() {
      await context.close().catch(() => {});
    },
  };
}

// Waits for a text to show inside the element matched by `selector`.
export async function waitText(page, selector, text, timeout = 60000) {
  await page.waitForFunction(
    ([s, t]) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(t)),
    [selector, text], { timeout },
  );
}
