import { startDaemon } from './daemon.mjs';
const d = await startDaemon();
try {
  const ev = fetch(`${d.base}/events`, { headers: { authorization: `Bearer ${d.readToken}` } });
  const a = await d.agent('claude-code');
  const b = await d.agent('codex-mcp-client');
  const out = [];
  out.push(await a.call('lorimet_put', { key: 'decision:db', value: 'use postgres, see fact:db' }));
  out.push(await a.call('lorimet_put', { key: 'fact:db', value: 'db is postgres 16', sources: ['src/db.rs'] }));
  out.push(await a.call('lorimet_task', { action: 'plan', tasks: [{ id: 'schema', title: 'Write the schema' }, { id: 'api', title: 'Build the API', depends_on: ['schema'] }] }));
  out.push(await a.call('lorimet_task', { action: 'claim', id: 'schema' }));
  out.push(await b.attempt('lorimet_task', { action: 'claim', id: 'schema' }));
  out.push(await a.call('lorimet_handoff', { summary: 'schema half done', done: ['x'], next: ['Build the API'], blockers: [] }));
  out.push(await b.call('lorimet_resume', {}));
  out.push(await b.call('lorimet_fork', { name: 'try-mongo' }));
  out.push(await b.call('lorimet_discard', { name: 'try-mongo', lesson: 'mongo lacks joins, see decision:db' }));
  for (const o of out) console.log(JSON.stringify(o).slice(0, 300));
  const r = await ev; const reader = r.body.getReader(); let txt='';
  const t = setTimeout(()=>reader.cancel(), 500);
  try { for(;;){ const {done,value}=await reader.read(); if(done)break; txt+=Buffer.from(value).toString(); } } catch {}
  console.log(txt);
  const g = await (await fetch(`${d.base}/brain/graph?ns=shop`, { headers: { authorization: `Bearer ${d.readToken}` } })).json();
  console.log(JSON.stringify(g));
  const s = await fetch(`${d.base}/brain/summary`, { headers: { authorization: `Bearer ${d.readToken}` } });
  console.log(s.status, await s.text());
} finally { await d.stop(); }
