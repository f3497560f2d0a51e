import { startDaemon } from './daemon.mjs';
const d = await startDaemon();
try {
  const a = await d.agent('<img src=x onerror=alert(1)>', '<script>alert(1)</script>');
  const { tools } = await a.client.listTools();
  for (const t of tools) if (['lorimet_put','lorimet_fork','lorimet_task','lorimet_handoff','lorimet_discard'].includes(t.name)) console.log(t.name, JSON.stringify(t.inputSchema.properties).slice(0, 900));
  const H = `<script>alert(1)</script>`;
  for (const [tool, args] of [
    ['lorimet_put', { key: `shop:note:${H}`, value: H, meta: { [H]: H } }],
    ['lorimet_put', { key: `shop:fact:x`, value: 'v', sources: [`src/${H}.rs`] }],
    ['lorimet_fork', { name: `"'><svg onload=alert(1)>` }],
    ['lorimet_fork', { name: `try-<b>` }],
    ['lorimet_checkout', { name: `main` }],
  ]) { const r = await a.attempt(tool, args); console.log(tool, JSON.stringify(r).slice(0, 400)); }
  const ev = await fetch(`${d.base}/brain/graph?ns=shop`, { headers: { authorization: `Bearer ${d.readToken}` } });
  console.log(await ev.text());
} finally { await d.stop(); }
