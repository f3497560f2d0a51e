// What the Brain's browser tests ask of a page: its state, its texts, where a node is drawn, what
// the moving layer holds, and the daemon's own answers to compare with.
import assert from 'node:assert/strict';

// The text as shown (lines of block elements apart), white space folded.
export const text = (page, selector) => page.$eval(selector, (e) => e.innerText.replace(/\s+/g, ' ').trim());

export async function connected(page) {
  await page.waitForFunction(() => document.getElementById('status-word').textContent === 'connected');
  // the first load has drawn the graph once the performance line shows
  await page.waitForFunction(() => /^first paint \d+ ms/.test(document.getElementById('perf').textContent));
}

export async function stoppedShown(page) {
  await page.waitForFunction(() => document.getElementById('status-word').textContent === 'stopped');
  assert.equal(await page.title(), 'Lorimet · The Brain · stopped');
  assert.equal(await page.isVisible('#notice-stopped'), true);
  assert.deepEqual(await page.$$eval('#search, #slider, #ns, #branch, #compare, #export', (es) => es.map((e) => e.disabled)),
    [true, true, true, true, true, true]);
}

// A Brain route answered to the read token, as JSON.
export async function route(daemon, name, query = '') {
  const answer = await fetch(`${daemon.base}/brain/${name}${query}`, { headers: { authorization: `Bearer ${daemon.readToken}` } });
  assert.equal(answer.status, 200, `${name}: ${answer.status}`);
  return answer.json();
}

// Where the page draws a node of a graph answer, in page coordinates.
export async function nodePoint(page, graph, id) {
  const n = graph.nodes.find((row) => row[0] === id);
  assert.ok(n, `no node ${id}`);
  const box = await page.$eval('#stage', (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  const colx = [0.06, 0.22, 0.38, 0.54, 0.7, 0.86, 0.97];
  return { x: box.x + box.w * colx[n[3]], y: box.y + 0.11 * box.h + (0.78 * box.h * n[4]) / graph.height, box };
}

// How many pixels of a canvas are not fully transparent.
export function paintedPixels(page, id) {
  return page.$eval(`#${id}`, (c) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i]) n++;
    return n;
  });
}

// The node count of the performance line.
export const nodeCount = async (page) => Number((await text(page, '#perf')).match(/· (\d+) nodes? ·/)[1]);

// Waits until the performance line counts `n` nodes.
export const nodesCounted = (page, n, timeout = 60000) =>
  page.waitForFunction((k) => new RegExp(`· ${k} nodes? ·`).test(document.getElementById('perf').textContent), n, { timeout });

// Waits (checking every frame) until the moving layer holds something, or nothing when `painted`
// is false.
export function upperPainted(page, painted = true, timeout = 60000) {
  return page.waitForFunction((want) => {
    const c = document.getElementById('upper');
    return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v) => v) === want;
  }, painted, { polling: 'raf', timeout });
}

// Moves the pointer onto a node and answers the tooltip's text. A page still drawing a load
// that came after the pointer arrived shows no tip until the pointer moves again, so it moves
// off and back until the tip shows (a loaded machine draws late), for `timeout` in all.
export async function hover(page, graph, id, timeout = 20000) {
  const until = Date.now() + timeout;
  for (;;) {
    const p = await nodePoint(page, graph, id);
    await page.mouse.move(p.x, p.y);
    try {
      await page.waitForFunction(() => !document.getElementById('tip').hidden, null, { timeout: 1000 });
      return text(page, '#tip');
    } catch (e) {
      if (Date.now() >= until) throw e;
      await page.mouse.move(1, 1);
    }
  }
}
