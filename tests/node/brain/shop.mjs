// Projects the Brain's tests write through real MCP clients.

// Project shop, written by two clients: a decision citing a fact with a source, a plan whose first
// task one client claims and the other is refused, a handoff the second picks up by resuming, and
// a discarded fork that leaves a lesson.
export async function writeShop(daemon) {
  const a = await daemon.agent('claude-code');
  const b = await daemon.agent('codex-mcp-client');
  await a.call('lorimet_put', { key: 'shop:fact:db', value: 'The database is Postgres 16', sources: ['src/db.rs'] });
  await a.call('lorimet_put', { key: 'shop:decision:db', value: 'Use Postgres; see fact:db' });
  await a.call('lorimet_task', {
    action: 'plan',
    tasks: [{ id: 'schema', title: 'Write the schema' }, { id: 'api', title: 'Build the API', depends_on: ['schema'] }],
  });
  await a.call('lorimet_task', { action: 'claim', id: 'schema' });
  const refused = await b.attempt('lorimet_task', { action: 'claim', id: 'schema' });
  if (refused.structuredContent?.claimed !== false) throw new Error(`the second claim was not refused: ${JSON.stringify(refused)}`);
  await a.call('lorimet_handoff', { summary: 'Schema half done; the API waits on it', done: ['tables'], next: ['Build the API'], blockers: [] });
  await b.call('lorimet_resume', {});
  await b.call('lorimet_fork', { name: 'try-mongo' });
  await b.call('lorimet_put', { key: 'shop:decision:store', value: 'try mongo' });
  await b.call('lorimet_discard', { name: 'try-mongo', lesson: 'Mongo lacks the joins we need; see decision:db' });
  return { a, b };
}

export const HOSTILE = ['<script>alert(1)</script>', '<img src=x onerror=alert(1)>', `"'><svg onload=alert(1)>`, 'javascript:alert(1)'];

// Every kind of text a user or a client can put before the page, each holding the four hostile
// strings: keys, values, meta names and values, branch names, task titles, handoff texts, lessons,
// source paths, a client's name and an announced project.
export async function writeHostile(daemon) {
  const [script, img, svg, js] = HOSTILE;
  const all = HOSTILE.join(' ');
  const a = await daemon.agent(img, 'shop');
  const b = await daemon.agent('codex-mcp-client', script); // no valid project name: the daemon keeps its own
  for (const [i, h] of HOSTILE.entries()) {
    await a.call('lorimet_put', { key: `shop:note:${h}`, value: all, meta: { [h]: all } });
    await a.call('lorimet_put', { key: `shop:fact:${i}`, value: h, sources: [`src/${h}.rs`] });
  }
  await a.call('lorimet_put', { key: `shop:decision:${js}`, value: `${all} see fact:0` });
  await a.call('lorimet_task', { action: 'plan', tasks: HOSTILE.map((h, i) => ({ id: `t${i}`, title: h })) });
  await a.call('lorimet_task', { action: 'claim', id: 't0' });
  await a.call('lorimet_handoff', { summary: all, done: [svg], next: [script, img], blockers: [js, svg] });
  // Branch names hold no white space.
  for (const name of [script, js, `"'><svg/onload=alert(1)>`]) {
    await a.call('lorimet_fork', { name });
    await a.call('lorimet_put', { key: `shop:note:on-${name}`, value: all });
    await a.call('lorimet_checkout', { name: 'main' });
  }
  await a.call('lorimet_fork', { name: 'doomed' });
  await a.call('lorimet_discard', { name: 'doomed', lesson: all });
  return { a, b };
}
