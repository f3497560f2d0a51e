'use strict';
// The Brain page: one project on one branch of the shared memory, drawn live from the daemon that
// served this script. Everything here is read only: every request is a GET with the read token,
// which lives in the address's fragment, in memory and in the `authorization` header, nowhere else.
// Loaded by node as a CommonJS module, the script exports its pieces instead of starting.

const T0 = typeof performance !== 'undefined' ? performance.now() : 0;

const Brain = (() => {
  const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

  const COLX = Object.freeze([0.06, 0.22, 0.38, 0.54, 0.7, 0.86, 0.97]);
  const COLUMN = Object.freeze({
    agent: 0, brief: 1, decision: 2, handoff: 2, lesson: 3, task: 4, fact: 5, entry: 5, note: 5, file: 6,
  });
  const COLOR = Object.freeze({
    decision: '#3ddc97', fact: '#9eb3c2', task: '#7fd1e8', handoff: '#3ddc97', lesson: '#f2b866',
    file: '#1c7293', agent: '#e6edf3', brief: '#b39dff', entry: '#9eb3c2', note: '#9eb3c2',
  });
  const AMBER = '#f2b866', MINT = '#3ddc97', BLUE = '#7fd1e8', VIOLET = '#b39dff', GREY = '#9eb3c2';
  const TITLES = Object.freeze(['agents', 'briefings', 'decisions · handoffs', 'lessons', 'plan', 'facts', 'files']);
  // The kinds an entry's key family can name; the others (agents, briefings, files) are not entries.
  const ENTRY_KINDS = new Set(['decision', 'fact', 'handoff', 'lesson', 'task', 'note', 'entry']);

  const columnOf = (kind) => (own(COLUMN, kind) ? COLUMN[kind] : 5);
  const colorOf = (kind) => (own(COLOR, kind) ? COLOR[kind] : GREY);

  // --- Text helpers ---------------------------------------------------------------------------

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
  const tokens = (bytes) => Math.ceil((Number(bytes) || 0) / 4);
  const plural = (n, one, many) => `${n} ${n === 1 ? one : (many ?? one + 's')}`;
  const short = (key, project) => {
    const prefix = `${project}:`;
    return typeof key === 'string' && key.startsWith(prefix) ? key.slice(prefix.length) : key;
  };
  const family = (key) => {
    const parts = String(key).split(':');
    return parts.length >= 3 ? parts[1] : 'entry';
  };
  // The text after an id's second colon: what the daemon leaves out when the label repeats it.
  const afterSecondColon = (id) => {
    const first = id.indexOf(':');
    const second = first < 0 ? -1 : id.indexOf(':', first + 1);
    return second < 0 ? id : id.slice(second + 1);
  };

  // `t=` and 16 to 128 lower-case hex digits, at the fragment's start or after `#` or `&`, ending
  // the fragment or followed by `&`.
  const TOKEN = /(?:^|[#&])t=([0-9a-f]{16,128})(?=&|$)/;
  const readToken = (fragment) => {
    const m = TOKEN.exec(typeof fragment === 'string' ? fragment : '');
    return m ? m[1] : null;
  };

  // --- Session ----------------------------------------------------------------------------------

  const FINAL = new Set(['stopped', 'no-token', 'exported']);
  function makeSession() {
    const session = {
      state: 'connecting', token: null, port: null, version: null, listeners: [],
      set(state) {
        if (session.state === state || FINAL.has(session.state)) return false;
        session.state = state;
        for (const listener of session.listeners) listener(state);
        return true;
      },
      on(listener) { session.listeners.push(listener); },
    };
    return session;
  }

  // --- The event stream -------------------------------------------------------------------------

  // Reads `/events` with a streaming reader so the token travels as a header. Lines are decoded as
  // UTF-8 across chunk boundaries; blank and unreadable lines are skipped. `onEnd` runs exactly once
  // for any ending (end of body, broken connection, refused request), unless `stop` came first.
  function streamEvents(fetchFn, token, onEvent, onEnd) {
    let ended = false;
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    const end = () => {
      if (ended) return;
      ended = true;
      onEnd();
    };
    const line = (text) => {
      if (ended || !text.trim()) return;
      let event;
      try {
        event = JSON.parse(text);
      } catch {
        return;
      }
      if (!event || typeof event !== 'object' || Array.isArray(event)) return;
      try {
        onEvent(event);
      } catch (fault) {
        // A fault in one event's drawing must not end the stream; it is still reported.
        setTimeout(() => { throw fault; }, 0);
      }
    };
    (async () => {
      try {
        const answer = await fetchFn('/events', {
          headers: { authorization: `Bearer ${token}` }, cache: 'no-store', signal: controller?.signal,
        });
        if (!answer.ok || !answer.body) return;
        const reader = answer.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { done, value } = await reader.read();
          if (done || ended) break;
          buffer += decoder.decode(value, { stream: true });
          let nl;
          while ((nl = buffer.indexOf('\n')) >= 0) {
            line(buffer.slice(0, nl));
            buffer = buffer.slice(nl + 1);
          }
        }
        line(buffer + decoder.decode());
      } catch {
        // a broken connection or a refused request ends the stream like its end does
      } finally {
        end();
      }
    })();
    return {
      stop() {
        ended = true;
        controller?.abort();
      },
    };
  }

  // --- The graph model --------------------------------------------------------------------------

  function makeGraph() {
    return {
      nodes: [], byId: new Map(), edges: [], few: 12, height: 65535, seq: 0, at: null, counts: {},
      loaded: false, version: 0,
    };
  }

  const edgeKey = (a, b, kind) => `${a}\u0000${b}\u0000${kind}`;

  // Code point order, which is the byte order of UTF-8 and so the daemon's order of ids.
  function byteOrder(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) {
      let x = a.charCodeAt(i), y = b.charCodeAt(i);
      if (x === y) continue;
      if (x >= 0xd800 && y >= 0xd800) {
        x = x >= 0xe000 ? x - 0x800 : x + 0x2000;
        y = y >= 0xe000 ? y - 0x800 : y + 0x2000;
      }
      return x - y;
    }
    return a.length - b.length;
  }

  // The top 16 bits of the 64-bit FNV-1a hash of the id's UTF-8 bytes, in two 32-bit halves.
  let encoder = null;
  function hashY(id) {
    let hi = 0xcbf29ce4, lo = 0x84222325;
    const step = (byte) => {
      lo = (lo ^ byte) >>> 0;
      // (hi:lo) × (2^40 + 0x1b3) modulo 2^64
      const low = lo * 0x1b3;
      const carry = Math.floor(low / 0x100000000);
      hi = (hi * 0x1b3 + carry + ((lo << 8) >>> 0)) >>> 0;
      lo = low >>> 0;
    };
    let ascii = true;
    for (let i = 0; i < id.length; i++) if (id.charCodeAt(i) > 0x7f) { ascii = false; break; }
    if (ascii) {
      for (let i = 0; i < id.length; i++) step(id.charCodeAt(i));
    } else {
      encoder ??= new TextEncoder();
      for (const byte of encoder.encode(id)) step(byte);
    }
    return hi >>> 16;
  }

  function spaceColumn(graph, column) {
    const members = graph.nodes.filter((n) => n.col === column);
    if (members.length > graph.few) {
      for (const m of members) m.y = m.hash ??= hashY(m.id);
    } else {
      members.sort((a, b) => byteOrder(a.id, b.id));
      const n = members.length;
      members.forEach((m, r) => { m.y = Math.floor(((2 * r + 1) * graph.height) / (2 * n)); });
    }
    graph.version++;
  }

  // Replaces nodes and edges with the daemon's. A node already present keeps its birth and glow;
  // the first graph is shown without animation. Answers the nodes that are new.
  function loadGraph(graph, json, now) {
    const kinds = Array.isArray(json?.kinds) ? json.kinds : [];
    const agents = Array.isArray(json?.agents) ? json.agents : [];
    const first = !graph.loaded;
    const before = graph.byId;
    const nodes = [], byId = new Map(), fresh = [];
    for (const row of Array.isArray(json?.nodes) ? json.nodes : []) {
      if (!Array.isArray(row) || typeof row[0] !== 'string' || byId.has(row[0])) continue;
      const [id, k, label, col, y, seq, state, w] = row;
      const kind = typeof k === 'number' ? kinds[k] : k;
      const who = typeof w === 'number' ? agents[w] ?? null : typeof w === 'string' ? w : null;
      const kindText = typeof kind === 'string' ? kind : 'entry';
      const node = {
        id, kind: kindText, label: typeof label === 'string' ? label : afterSecondColon(id),
        col: Number.isInteger(col) && col >= 0 && col <= 6 ? col : columnOf(kindText),
        y: Number(y) || 0, seq: Number(seq) || 0, state: typeof state === 'string' ? state : null,
        who, born: 0, glow: 0, fresh: false, local: false,
      };
      const prev = before.get(id);
      if (prev) {
        node.born = prev.born;
        node.glow = prev.glow;
      } else if (!first) {
        node.born = now;
        node.fresh = true;
        fresh.push(node);
      }
      nodes.push(node);
      byId.set(id, node);
    }
    const edges = [], keys = new Set();
    for (const row of Array.isArray(json?.edges) ? json.edges : []) {
      if (!Array.isArray(row)) continue;
      const a = nodes[row[0]], b = nodes[row[1]];
      if (!a || !b) continue;
      const key = edgeKey(a.id, b.id, row[2]);
      if (keys.has(key)) continue;
      keys.add(key);
      edges.push({ a: a.id, b: b.id, kind: String(row[2]) });
    }
    graph.nodes = nodes;
    graph.byId = byId;
    graph.edges = edges;
    graph.edgeKeys = keys;
    graph.few = Number.isInteger(json?.few) ? json.few : 12;
    graph.height = Number.isInteger(json?.height) && json.height > 0 ? json.height : 65535;
    graph.seq = Number(json?.seq) || 0;
    graph.at = json?.at ?? null;
    graph.counts = json?.counts && typeof json.counts === 'object' ? json.counts : {};
    graph.loaded = true;
    graph.version++;
    return fresh;
  }

  function addLocal(graph, id, kind, label, writer, seq, now) {
    const present = graph.byId.get(id);
    if (present) return present;
    const node = {
      id, kind, label, col: columnOf(kind), y: 0, seq, state: null, who: writer ?? null,
      born: now, glow: 0, fresh: true, local: true,
    };
    graph.nodes.push(node);
    graph.byId.set(id, node);
    spaceColumn(graph, node.col);
    return node;
  }

  function addEdge(graph, a, b, kind) {
    graph.edgeKeys ??= new Set(graph.edges.map((e) => edgeKey(e.a, e.b, e.kind)));
    const key = edgeKey(a, b, kind);
    if (graph.edgeKeys.has(key)) return;
    graph.edgeKeys.add(key);
    graph.edges.push({ a, b, kind });
    graph.version++;
  }

  function dropEdges(graph, keep) {
    graph.edges = graph.edges.filter(keep);
    graph.edgeKeys = new Set(graph.edges.map((e) => edgeKey(e.a, e.b, e.kind)));
    graph.version++;
  }

  function removeNode(graph, id) {
    const node = graph.byId.get(id);
    if (!node) return;
    graph.nodes = graph.nodes.filter((n) => n !== node);
    graph.byId.delete(id);
    dropEdges(graph, (e) => e.a !== id && e.b !== id);
    spaceColumn(graph, node.col);
  }

  // A graph answers for the moment it was asked for: nodes that events added after that (born at
  // `asked` or later) are not in it yet, and dropping them until the next graph would only make
  // them blink out and back (and the whole graph be drawn again). They stay, still local, with
  // their edges, until a later graph confirms them. `before` is the graph's nodes and edges before
  // the load; answers the nodes kept.
  function keepLocal(graph, before, asked) {
    const kept = new Set();
    for (const n of before.nodes) {
      if (!n.local || n.born < asked || graph.byId.has(n.id)) continue;
      graph.nodes.push(n);
      graph.byId.set(n.id, n);
      kept.add(n);
    }
    if (!kept.size) return [];
    for (const e of before.edges) {
      const a = graph.byId.get(e.a), b = graph.byId.get(e.b);
      if (a && b && (kept.has(a) || kept.has(b))) addEdge(graph, e.a, e.b, e.kind);
    }
    for (const col of new Set([...kept].map((n) => n.col))) spaceColumn(graph, col);
    return [...kept];
  }

  // For each node id, the kinds of the nodes joined to it; rebuilt when the graph changed.
  function joinedKinds(graph) {
    if (graph.joined && graph.joinedAt === graph.version) return graph.joined;
    const joined = new Map();
    const note = (id, kind) => {
      let kinds = joined.get(id);
      if (!kinds) joined.set(id, (kinds = new Set()));
      kinds.add(kind);
    };
    for (const e of graph.edges) {
      const a = graph.byId.get(e.a), b = graph.byId.get(e.b);
      if (!a || !b) continue;
      note(a.id, b.kind);
      note(b.id, a.kind);
    }
    graph.joined = joined;
    graph.joinedAt = graph.version;
    return joined;
  }
  const joinedTo = (graph, node, kind) => joinedKinds(graph).get(node.id)?.has(kind) ?? false;

  function visible(graph, node, lens, scrub) {
    if (scrub !== null && scrub !== undefined && node.seq > scrub) return false;
    const k = node.kind;
    switch (lens) {
      case 'handoff': return k === 'handoff' || k === 'agent' || k === 'brief' || joinedTo(graph, node, 'handoff');
      case 'plan': return k === 'task' || k === 'agent';
      case 'fact': return k === 'fact' || k === 'file';
      case 'lesson': return k === 'lesson' || k === 'agent' || joinedTo(graph, node, 'lesson');
      case 'brief': return k === 'brief' || k === 'agent' || joinedTo(graph, node, 'brief');
      case 'race': return false;
      default: return true;
    }
  }

  // --- Events -----------------------------------------------------------------------------------

  const pulse = (a, b, color, back = false, delay = 0) => ({ a, b, color, back, delay, t: 0 });

  // What one event of the stream does to the graph: the effects to draw and whether the panels or
  // the data need a reload; nothing for an event that does not concern this view.
  function applyEvent(graph, event, view, now) {
    if (!event || typeof event !== 'object') return null;
    const fx = { pulses: [], glows: [], refetch: false, panels: false };
    const client = typeof event.client === 'string' && event.client ? event.client : null;
    const agent = client ? `agent:${client}` : null;
    const addAgent = (name) => {
      const node = addLocal(graph, `agent:${name}`, 'agent', name, null, 0, now);
      return node;
    };
    switch (event.kind) {
      case 'hello':
        for (const c of Array.isArray(event.clients) ? event.clients : []) {
          if (c && typeof c.client === 'string' && c.client) addAgent(c.client).state = 'connected';
        }
        graph.version++;
        return fx;
      case 'connected':
        if (!agent) return null;
        addAgent(client).state = 'connected';
        graph.version++;
        fx.glows.push(agent);
        fx.panels = true;
        return fx;
      case 'disconnected': {
        if (!agent) return null;
        const node = graph.byId.get(agent);
        if (node) {
          node.state = 'away';
          graph.version++;
        }
        fx.panels = true;
        return fx;
      }
      case 'operation':
        break;
      default:
        return null;
    }
    if (typeof event.namespace === 'string' && event.namespace && event.namespace !== view.project) return null;
    if (typeof event.branch === 'string' && event.branch && event.branch !== view.branch) return null;
    if (agent && !graph.byId.has(agent)) addAgent(client).state = 'connected';
    const key = typeof event.key === 'string' && event.key ? event.key : null;
    const ok = event.ok === true;
    const make = (kind, label) =>
      addLocal(graph, key, kind, label ?? short(key, view.project), client, graph.seq + 1, now);
    const wrote = (node, color) => {
      if (!agent) return;
      addEdge(graph, agent, node.id, 'wrote');
      fx.pulses.push(pulse(agent, node.id, color));
    };
    const dropHolds = (id) => dropEdges(graph, (e) => !(e.kind === 'holds' && e.b === id));
    const reload = () => { fx.refetch = true; fx.panels = true; };
    switch (event.operation) {
      case 'put': {
        if (!ok || !key) break;
        const f = family(key);
        const kind = ENTRY_KINDS.has(f) ? f : 'entry';
        const node = make(kind);
        wrote(node, colorOf(kind));
        fx.glows.push(key);
        reload();
        break;
      }
      case 'handoff': {
        if (!ok || !key) break;
        const node = make('handoff', `handoff ${key.slice(key.lastIndexOf(':') + 1).replace(/^0+/, '')}`);
        wrote(node, MINT);
        fx.glows.push(key);
        reload();
        break;
      }
      case 'lesson': {
        if (!key) break;
        wrote(make('lesson'), AMBER);
        fx.glows.push(key);
        reload();
        break;
      }
      case 'add':
      case 'plan':
        if (key) make('task');
        reload();
        break;
      case 'claim': {
        if (!key) break;
        const node = make('task');
        if (ok) {
          node.state = 'claimed';
          if (agent) {
            addEdge(graph, agent, key, 'holds');
            fx.pulses.push(pulse(agent, key, BLUE));
          }
        } else if (agent) {
          fx.pulses.push(pulse(agent, key, AMBER, true));
        }
        graph.version++;
        fx.glows.push(key);
        fx.panels = true;
        break;
      }
      case 'release': {
        if (!key) break;
        const node = make('task');
        node.state = 'open';
        dropHolds(key);
        if (agent) fx.pulses.push(pulse(agent, key, BLUE, true));
        fx.panels = true;
        break;
      }
      case 'done': {
        if (!key) break;
        const node = make('task');
        if (ok) {
          node.state = 'done';
          dropHolds(key);
        } else {
          node.state = 'open';
          graph.version++;
        }
        fx.glows.push(key);
        reload();
        break;
      }
      case 'ready':
        if (key) {
          make('task');
          fx.glows.push(key);
        }
        fx.panels = true;
        break;
      case 'fact': {
        if (!key) break;
        const node = make('fact');
        if (event.detail === 'stale') {
          node.state = 'stale';
          for (const e of graph.edges) {
            if (e.kind === 'source of' && e.b === key) fx.pulses.push(pulse(e.a, key, AMBER));
            if (e.kind === 'cited by' && e.a === key) fx.pulses.push(pulse(key, e.b, AMBER));
          }
          fx.glows.push(key);
        } else if (event.detail === 'fresh') {
          node.state = null;
        }
        graph.version++;
        fx.panels = true;
        break;
      }
      case 'flag':
      case 'maintain':
        if (key && graph.byId.has(key)) fx.glows.push(key);
        fx.panels = true;
        break;
      case 'resume':
        reload();
        break;
      case 'delete':
        if (!ok || !key) break;
        removeNode(graph, key);
        reload();
        break;
      case 'fork':
      case 'merge':
      case 'discard':
      case 'checkout':
        reload();
        break;
      default:
        break;
    }
    return fx;
  }

  // Pulses for the briefings that arrived with a graph: from what went into each, then on to its
  // recipient 900 ms later.
  function announce(graph, fresh) {
    const pulses = [];
    const briefs = new Set(fresh.filter((n) => n.kind === 'brief').map((n) => n.id));
    if (!briefs.size) return pulses;
    for (const e of graph.edges) {
      if (e.kind === 'in' && briefs.has(e.b)) {
        const source = graph.byId.get(e.a);
        if (source) pulses.push(pulse(e.a, e.b, colorOf(source.kind)));
      } else if (e.kind === 'served to' && briefs.has(e.a)) {
        pulses.push(pulse(e.a, e.b, VIOLET, false, 900));
      }
    }
    return pulses;
  }

  const DIRECTIONS = {
    left: [-1, 0], right: [1, 0], up: [0, -1], down: [0, 1],
    ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1],
  };

  // The node the keyboard moves to: among nodes at least half a pixel further in the direction,
  // the one with the least distance along it plus 2.5 times the distance across it.
  function nearest(nodes, from, direction, position) {
    const d = DIRECTIONS[direction];
    if (!d || !from) return null;
    const p = position(from);
    let best = null, score = Infinity;
    for (const n of nodes) {
      if (n === from) continue;
      const q = position(n);
      const dx = q.x - p.x, dy = q.y - p.y;
      const along = dx * d[0] + dy * d[1];
      if (along < 0.5) continue;
      const across = Math.abs(dx * d[1] - dy * d[0]);
      const s = along + 2.5 * across;
      if (s < score) {
        score = s;
        best = n;
      }
    }
    return best;
  }

  // --- Panel rows -------------------------------------------------------------------------------

  const text = (t) => ({ text: String(t ?? '') });
  const code = (t) => ({ text: String(t ?? ''), code: true });
  const str = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v));

  // The autopilot panel's rows: open forks, kept forks, orphaned branches, then the last eight
  // journal entries, newest first. Each row: a title, lines of text and code parts, a status word.
  function autopilotRows(autopilot) {
    const a = autopilot && typeof autopilot === 'object' ? autopilot : {};
    const list = (v) => (Array.isArray(v) ? v : []);
    const rows = [];
    for (const o of list(a.open)) {
      if (!o || typeof o !== 'object') continue;
      const who = o.client ? ` · ${str(o.client)}` : '';
      rows.push({
        title: `fork open: ${str(o.fork)}`,
        lines: [[text(`from ${str(o.parent)} before “${str(o.action)}” (rule: ${str(o.rule)})${who}`)]],
        status: 'open', tone: 'blue',
      });
    }
    for (const name of list(a.kept_forks)) {
      rows.push({
        title: `fork kept: ${str(name)}`,
        lines: [[text('no check judged it · merge it, or discard it with a lesson')]],
        status: 'kept', tone: null,
      });
    }
    for (const o of list(a.orphans)) {
      if (!o || typeof o !== 'object') continue;
      const steps = [];
      list(o.merge_then_discard).forEach((c, i) => {
        if (i) steps.push(text(', then '));
        steps.push(code(str(c)));
      });
      const lines = [[text(str(o.why))]];
      if (steps.length) lines.push(steps);
      // A branch main already holds has its discard alone, with nothing to choose between.
      if (o.discard) lines.push(o.merged === true ? [code(str(o.discard))] : [text('or '), code(str(o.discard))]);
      rows.push({ title: `no git branch: ${str(o.branch)}`, lines, status: 'orphan', tone: 'amber' });
    }
    for (const j of list(a.journal).slice(-8).reverse()) {
      if (!j || typeof j !== 'object') continue;
      rows.push({
        title: str(j.kind) + (j.branch ? ` · ${str(j.branch)}` : ''),
        lines: [[text(str(j.detail))]],
        status: null, tone: null,
      });
    }
    return rows;
  }

  return Object.freeze({
    COLX, COLUMN, COLOR, TITLES, AMBER, MINT, BLUE, VIOLET, GREY,
    esc, tokens, plural, short, family, readToken, makeSession, streamEvents,
    makeGraph, loadGraph, keepLocal, spaceColumn, addLocal, addEdge, removeNode, visible, applyEvent, announce,
    hashY, nearest, autopilotRows, byteOrder, columnOf, colorOf,
  });
})();

// --- Export mode: every request answered from the data written into the file -------------------

function exportIo(data) {
  const reply = (status, body) =>
    new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
  const entries = data && typeof data.entries === 'object' && data.entries ? data.entries : {};
  return async (address) => {
    const url = new URL(String(address), 'http://export.invalid/');
    const route = url.pathname.startsWith('/brain/') ? url.pathname.slice('/brain/'.length) : '';
    const q = url.searchParams;
    switch (route) {
      case 'summary':
        return reply(200, data.summary ?? {});
      case 'graph':
        return reply(200, data.graph ?? {});
      case 'entry': {
        const key = q.get('key') ?? '';
        return Object.prototype.hasOwnProperty.call(entries, key)
          ? reply(200, entries[key])
          : reply(404, { error: 'not in this export' });
      }
      case 'search': {
        const words = (q.get('q') ?? '').toLowerCase().split(/\s+/).filter(Boolean);
        const hits = [];
        if (words.length) {
          for (const [key, entry] of Object.entries(entries)) {
            const hay = `${key} ${entry && typeof entry.value === 'string' ? entry.value : ''}`.toLowerCase();
            if (words.every((w) => hay.includes(w))) hits.push({ key, score: 1, snippet: '' });
            if (hits.length === 50) break;
          }
        }
        return reply(200, { hits });
      }
      default:
        return reply(404, { error: 'not part of an export' });
    }
  };
}

// --- The page ------------------------------------------------------------------------------------

function boot(win, doc) {
  if (!win || !doc || typeof doc.getElementById !== 'function' || !doc.getElementById('stage')) return null;
  const $ = (id) => doc.getElementById(id);
  const now = () => win.performance.now();
  const session = Brain.makeSession();
  const graph = Brain.makeGraph();
  const view = {
    ns: null, branch: null, lens: 'all', scrub: null, hover: null, focus: null, hits: new Set(),
    summary: null, firstPaint: null,
  };
  const exportData = win.LORIMET_EXPORT && typeof win.LORIMET_EXPORT === 'object' ? win.LORIMET_EXPORT : null;
  const io = exportData ? exportIo(exportData) : win.fetch.bind(win);
  const ownPort = win.location.port;
  const reduced = win.matchMedia ? win.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
  const stopped = () => session.state === 'stopped' || session.state === 'no-token';

  // --- Small DOM builders: text goes in as text, never as markup ---

  const SVG = 'http://www.w3.org/2000/svg';
  const ICONS = {
    done: ['M5 12.5l4.5 4.5L19 7.5'],
    task: ['M5 5h14v14H5z'],
    open: ['M12 4v16', 'M4 12h16'],
  };
  function icon(name) {
    const svg = doc.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    for (const d of ICONS[name] ?? []) {
      const path = doc.createElementNS(SVG, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  }
  function el(tag, cls, ...kids) {
    const node = doc.createElement(tag);
    if (cls) node.className = cls;
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      node.append(typeof kid === 'object' ? kid : String(kid));
    }
    return node;
  }
  const parts = (line) =>
    line.map((p) => (p.code ? el('code', null, p.text) : doc.createTextNode(p.text)));
  const clear = (node) => node.replaceChildren();
  // Loads come twice a second and mostly bring the same texts: an unchanged one is not written
  // again, so the page is not styled and laid out again for nothing.
  const setText = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  const str = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v));
  const list = (v) => (Array.isArray(v) ? v : []);
  const pad2 = (n) => String(n).padStart(2, '0');

  // --- Requests ---

  class Stopped extends Error {}
  function query(params) {
    const pairs = [];
    for (const [name, value] of Object.entries(params ?? {})) {
      if (value === undefined || value === null || value === '') continue;
      pairs.push(`${encodeURIComponent(name)}=${encodeURIComponent(String(value))}`);
    }
    return pairs.length ? `?${pairs.join('&')}` : '';
  }
  async function call(route, params, raw = false) {
    if (stopped()) throw new Stopped('stopped');
    const answer = await io(`/brain/${route}${query(params)}`, {
      headers: { authorization: `Bearer ${session.token}` }, cache: 'no-store',
    });
    if (answer.status === 401) {
      stop();
      throw new Stopped('stopped');
    }
    if (raw) {
      if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
      return answer;
    }
    let body = null;
    try {
      body = await answer.json();
    } catch {
      body = null;
    }
    if (!answer.ok) {
      throw new Error(body && typeof body.error === 'string' && body.error ? body.error : `HTTP ${answer.status}`);
    }
    if (body === null || typeof body !== 'object') throw new Error(`HTTP ${answer.status}: the answer is not JSON`);
    return body;
  }

  // --- Session states shown ---

  const STATE_WORDS = { 'no-token': 'no token' };
  const controls = () => [$('search'), $('slider'), $('ns'), $('branch'), $('compare'), $('export')];
  function showState(state) {
    const dot = $('status-dot');
    dot.className = `dot ${state}`;
    $('status-word').textContent = STATE_WORDS[state] ?? state;
    if (state === 'stopped') {
      $('notice-stopped').hidden = false;
      doc.title = 'Lorimet · The Brain · stopped';
      for (const c of controls()) c.disabled = true;
      doc.body.classList.add('stopped');
    } else if (state === 'no-token') {
      $('notice-token').hidden = false;
      for (const c of controls()) c.disabled = true;
    } else if (state === 'exported') {
      doc.title = 'Lorimet · The Brain · export';
      $('ns').disabled = true;
      $('branch').disabled = true;
      $('compare').hidden = true;
      $('export').hidden = true;
    }
  }
  session.on(showState);
  showState(session.state);

  let stream = null;
  const timers = { load: 0, search: 0, slider: 0 };
  function stop() {
    if (!session.set('stopped')) return;
    stream?.stop();
    for (const t of Object.keys(timers)) win.clearTimeout(timers[t]);
    pulses.length = 0;
    lowerDirty = true;
  }

  // --- Loading and reconciling ---

  let loading = false, again = false, lastLoad = -Infinity, lastShape = null;
  async function load() {
    if (stopped()) return;
    if (loading) {
      again = true;
      return;
    }
    loading = true;
    lastLoad = now();
    const asked = lastLoad;
    try {
      const where = { ns: view.ns, branch: view.branch };
      const [summary, data] = await Promise.all([
        call('summary', where),
        call('graph', { ...where, at: view.scrub }),
      ]);
      if (!exportData && String(summary.port) !== ownPort) {
        stop();
        return;
      }
      view.ns = typeof summary.namespace === 'string' ? summary.namespace : view.ns;
      view.branch = typeof summary.branch === 'string' ? summary.branch : view.branch;
      view.summary = summary;
      const t = now();
      const shape = JSON.stringify([view.ns, view.branch, view.scrub]);
      const before = { nodes: graph.nodes, edges: graph.edges };
      const fresh = Brain.loadGraph(graph, data, t);
      if (shape === lastShape) Brain.keepLocal(graph, before, asked);
      if (shape !== lastShape) {
        // Another project, branch or moment: nothing new happened, so nothing animates.
        for (const n of fresh) {
          n.born = 0;
          n.fresh = false;
        }
        fresh.length = 0;
      }
      lastShape = shape;
      // Glows and births already running follow their nodes into the new graph.
      for (const n of [...glowing]) {
        glowing.delete(n);
        const same = graph.byId.get(n.id);
        if (same && same.glow > t) glowing.add(same);
      }
      for (let i = born.length - 1; i >= 0; i--) {
        const same = graph.byId.get(born[i].id);
        if (same) born[i] = same;
        else born.splice(i, 1);
      }
      for (const n of fresh) glow(n, t + 1200);
      born.push(...fresh);
      pulses.push(...Brain.announce(graph, fresh));
      if (view.focus) view.focus = graph.byId.get(view.focus.id) ?? null;
      if (view.hover) view.hover = graph.byId.get(view.hover.id) ?? null;
      lowerDirty = true;
      renderPanels(summary);
      if (summary.attention === undefined) {
        call('attention', where).then((a) => renderAttention(a.attention), () => {});
      } else {
        renderAttention(summary.attention);
      }
      const slider = $('slider');
      if (view.scrub === null) {
        if (slider.max !== String(graph.seq)) slider.max = String(graph.seq);
        if (slider.value !== String(graph.seq)) slider.value = String(graph.seq);
      } else if (Number(summary.seq) > Number(slider.max)) {
        slider.max = String(summary.seq);
      }
      showSlider();
      if (view.firstPaint === null) {
        drawLower(true);
        lctx.getImageData(0, 0, 1, 1); // the drawing is rasterised by now
        view.firstPaint = Math.round(now() - T0);
        showPerf();
      }
      $('store').classList.remove('failed');
    } catch (fault) {
      if (!(fault instanceof Stopped) && !stopped()) {
        $('store').textContent = fault.message;
        $('store').classList.add('failed');
      }
    } finally {
      loading = false;
      if (again) {
        again = false;
        load();
      }
    }
  }

  // One load for a burst of events: at the last load's time plus a wait that grows with the graph.
  function reconcile() {
    if (stopped() || session.state === 'exported') return;
    const wait = Math.min(5000, Math.max(400, graph.nodes.length / 20));
    win.clearTimeout(timers.load);
    timers.load = win.setTimeout(load, Math.max(0, lastLoad + wait - now()));
  }

  function onEvent(event) {
    if (stopped()) return;
    if (event.kind === 'hello' && event.port !== undefined && String(event.port) !== ownPort) {
      stop();
      return;
    }
    const t = now();
    const before = graph.nodes.length;
    const fx = Brain.applyEvent(graph, event, { project: view.ns, branch: view.branch }, t);
    if (!fx) return;
    for (const id of fx.glows) {
      const n = graph.byId.get(id);
      if (n) glow(n, t + 1500);
    }
    for (let i = Math.max(0, before - 1); i < graph.nodes.length; i++) {
      const n = graph.nodes[i];
      if (n.local && n.born === t) born.push(n);
    }
    pulses.push(...fx.pulses);
    lowerDirty = true;
    if (fx.refetch || fx.panels) reconcile();
  }

  async function probe() {
    try {
      await call('summary');
    } catch {
      // whatever the answer, the stream's end means this page is done
    }
    stop();
  }

  // --- Panels ---

  const nodeFor = (key) => (typeof key === 'string' ? graph.byId.get(key) ?? null : null);
  function row(key, cls, ...kids) {
    const node = nodeFor(key);
    if (!node) return el('div', `row ${cls ?? ''}`, ...kids);
    const button = el('button', `row link ${cls ?? ''}`, ...kids);
    button.type = 'button';
    // the node of the graph loaded last: a row outlives the graph it was drawn with
    button.addEventListener('click', () => openNode(nodeFor(key)));
    return button;
  }
  const line = (cls, ...kids) => el('span', `line ${cls ?? ''}`, ...kids);
  const word = (cls, ...kids) => el('span', `word ${cls}`, ...kids);
  // A panel is redrawn only when what it shows changed (its rows, and which of them name a node of
  // the graph): its rows rise in when they appear, not at every load.
  const panels = new Map(); // id -> { shape, window }
  function fill(id, items, render, empty, keyOf = null) {
    const links = keyOf ? items.map((item) => (nodeFor(keyOf(item)) ? '1' : '0')).join('') : '';
    const shape = `${links}\n${JSON.stringify(items)}`;
    let panel = panels.get(id);
    if (!panel) panels.set(id, (panel = { shape: null, window: null }));
    if (panel.shape === shape) return;
    panel.shape = shape;
    const box = $(id);
    if (items.length > WINDOW_ROWS) {
      panel.window ??= makeWindow(box);
      panel.window.show(items, render, keyOf);
      return;
    }
    panel.window?.close();
    panel.window = null;
    box.replaceChildren(...(items.length ? items.map(render) : [el('p', 'empty', empty)]));
  }

  // A long panel is a window onto its rows: a scroller of bounded height over a spacer as tall as
  // all of them, holding as elements only the rows in view and a few around them. Thousands of rows
  // would otherwise make a page hundreds of thousands of pixels tall, which the browser lays out,
  // walks and composites again on every frame. Every row gets the same slot, as tall as the tallest
  // row seen (lines do not wrap here); a ResizeObserver reports the heights, so nothing reads layout
  // after a write. Arrow keys, Home, End, Page Up and Page Down move between the rows that open a
  // node, and Tab and Shift+Tab step through all of them as they would through a whole list.
  const WINDOW_ROWS = 100, ROW_GAP = 4, AROUND = 6;
  const windowHeight = () => Math.min(0.7 * win.innerHeight, 640);
  function makeWindow(box) {
    const spacer = el('div', 'spacer');
    const w = { items: [], render: null, keyOf: null, rows: new Map(), slot: 48, top: 0, frame: 0, open: true };
    const sizes = typeof win.ResizeObserver === 'function' ? new win.ResizeObserver((entries) => {
      let tallest = w.slot - ROW_GAP;
      for (const e of entries) tallest = Math.max(tallest, Math.ceil(e.borderBoxSize?.[0]?.blockSize ?? 0));
      if (tallest + ROW_GAP > w.slot && w.open) {
        w.slot = tallest + ROW_GAP;
        place();
      }
    }) : null;
    const onScroll = () => {
      if (!w.frame && w.open) w.frame = win.requestAnimationFrame(() => {
        w.frame = 0;
        w.top = box.scrollTop;
        draw();
      });
    };
    const link = (i) => i >= 0 && i < w.items.length && !!w.keyOf && !!nodeFor(w.keyOf(w.items[i]));
    const step = (from, by) => {
      for (let i = from + by; i >= 0 && i < w.items.length; i += by) if (link(i)) return i;
      return null;
    };
    const onKey = (event) => {
      const at = event.target instanceof win.Element ? event.target.closest('.row') : null;
      if (!at || at.parentNode !== box || event.altKey || event.ctrlKey || event.metaKey) return;
      const i = Number(at.dataset.index);
      const page = Math.max(1, Math.floor(windowHeight() / w.slot) - 1);
      let to;
      switch (event.key) {
        case 'ArrowDown': to = step(i, 1); break;
        case 'ArrowUp': to = step(i, -1); break;
        case 'PageDown': to = step(Math.min(w.items.length, i + page) - 1, 1) ?? step(i, 1); break;
        case 'PageUp': to = step(Math.max(-1, i - page) + 1, -1) ?? step(i, -1); break;
        case 'Home': to = step(-1, 1); break;
        case 'End': to = step(w.items.length, -1); break;
        case 'Tab': to = step(i, event.shiftKey ? -1 : 1); break;
        default: return;
      }
      if (to === null || to === undefined) {
        // Tab past either end leaves the panel as it would leave a whole list.
        if (event.key !== 'Tab') event.preventDefault();
        return;
      }
      event.preventDefault();
      reveal(to);
    };
    // Shows row i, scrolled into the window, and moves the focus to it.
    function reveal(i) {
      const y = i * w.slot, height = windowHeight();
      if (y < w.top) w.top = y;
      else if (y + w.slot > w.top + height) w.top = y + w.slot - height;
      box.scrollTop = w.top;
      draw();
      w.rows.get(i)?.focus({ preventScroll: true });
    }
    function place() {
      box.style.setProperty('--slot', `${w.slot - ROW_GAP}px`);
      spacer.style.height = `${w.items.length * w.slot}px`;
      for (const [i, row] of w.rows) row.style.top = `${i * w.slot}px`;
      draw();
    }
    function draw() {
      const first = Math.max(0, Math.floor(w.top / w.slot) - AROUND);
      const last = Math.min(w.items.length - 1, Math.ceil((w.top + windowHeight()) / w.slot) + AROUND);
      const active = doc.activeElement;
      for (const [i, row] of w.rows) {
        if ((i >= first && i <= last) || row.contains(active)) continue;
        sizes?.unobserve(row);
        row.remove();
        w.rows.delete(i);
      }
      for (let i = first; i <= last; i++) {
        if (w.rows.has(i)) continue;
        const row = w.render(w.items[i]);
        row.dataset.index = String(i);
        row.style.top = `${i * w.slot}px`;
        // Rows stay in the document in their order, so Tab from outside meets them in order.
        let next = null;
        for (const [j, other] of w.rows) if (j > i && (!next || j < Number(next.dataset.index))) next = other;
        box.insertBefore(row, next);
        w.rows.set(i, row);
        sizes?.observe(row);
      }
    }
    box.classList.add('windowed');
    box.replaceChildren(spacer);
    box.addEventListener('scroll', onScroll, { passive: true });
    box.addEventListener('keydown', onKey);
    return {
      show(items, render, keyOf) {
        // The focused row is drawn again from the new rows; the focus stays at its place.
        const focused = [...w.rows].find(([, row]) => row.contains(doc.activeElement))?.[0];
        for (const row of w.rows.values()) {
          sizes?.unobserve(row);
          row.remove();
        }
        w.rows.clear();
        Object.assign(w, { items, render, keyOf });
        w.top = Math.min(w.top, Math.max(0, items.length * w.slot - windowHeight()));
        place();
        if (focused !== undefined) w.rows.get(Math.min(focused, items.length - 1))?.focus({ preventScroll: true });
      },
      close() {
        w.open = false;
        sizes?.disconnect();
        if (w.frame) win.cancelAnimationFrame(w.frame);
        box.removeEventListener('scroll', onScroll);
        box.removeEventListener('keydown', onKey);
        box.classList.remove('windowed');
        box.style.removeProperty('--slot');
        box.scrollTop = 0;
      },
    };
  }
  // A count and its kind. A briefing's carried keys are counted by family, a singular word
  // ("fact"); what was cut to fit is counted by section, named in the plural ("facts").
  const countText = ([kind, n], named) => (named === 'plural'
    ? `${n} ${Number(n) === 1 ? kind.replace(/s$/, '') : kind}`
    : `${n} ${kind}${Number(n) === 1 ? '' : 's'}`);
  const counted = (map, named) =>
    Object.entries(map && typeof map === 'object' ? map : {})
      .filter(([, n]) => Number(n) !== 0)
      .map((pair) => countText(pair, named))
      .join(', ');

  function renderPanels(s) {
    const h = s.headline && typeof s.headline === 'object' ? s.headline : {};
    const twice = Number(h.twice) || 0;
    setText($('twice'), String(twice));
    setText($('twice-word'), twice === 1 ? 'thing' : 'things');
    const c = h.counts && typeof h.counts === 'object' ? h.counts : {};
    for (const name of ['briefings', 'handoffs_picked_up', 'dead_ends_not_repeated', 'stale_facts_caught', 'claim_conflicts_avoided']) {
      setText($(`n-${name}`), String(Number(c[name]) || 0));
    }

    fill('p-handoffs', list(s.handoffs), (o) => {
      const picked = o.picked_up && typeof o.picked_up === 'object' ? o.picked_up : null;
      const next = picked ? list(picked.next) : [];
      const blockers = list(o.blockers).map(str);
      return row(o.key, null,
        line('who', o.by ? str(o.by) : 'someone', ' → ',
          picked ? el('span', null, str(picked.to)) : el('span', 'amber', 'waiting for pickup')),
        line('sub', str(o.summary)),
        picked && line('dim', `picked up as a ${picked.bytes} B briefing (about ${Brain.tokens(picked.bytes)} tokens)`
          + (next.length ? ` · then took “${str(next[0])}”` : '')),
        blockers.length > 0 && line('amber', `blocked: ${blockers.join('; ')}`));
    }, 'No handoff yet.', (o) => o.key);

    fill('p-tasks', list(s.tasks), (t) => {
      let status;
      if (t.status === 'done') status = word('mint', icon('done'), 'done');
      else if (t.held_by) {
        const left = Math.max(0, Math.floor(Number(t.seconds_left) || 0));
        status = word('blue', icon('task'), `claimed by ${str(t.held_by)} · lease ${Math.floor(left / 60)}:${pad2(left % 60)}`);
      } else if (t.ready === false && Array.isArray(t.blocked_by) && t.blocked_by.length) {
        status = word('dim', icon('task'), `blocked by ${t.blocked_by.map(str).join(', ')}`);
      } else status = word('plain', icon('task'), 'ready');
      return row(t.key, null, line('title', str(t.title) || str(t.id)),
        t.accept && line('mono', el('code', null, str(t.accept))), status);
    }, 'No tasks yet.', (t) => t.key);

    fill('p-facts', list(s.facts), (f) => {
      const tone = f.state === 'stale' ? 'amber' : f.state === 'fresh' ? 'mint' : 'dim';
      return row(f.key, null, line('mono', el('code', null, str(f.key))), line('sub', str(f.value)),
        line('dim', list(f.sources).map(str).join(', ') + (f.state === 'stale' ? ' changed' : '')),
        word(tone, str(f.state)));
    }, 'No facts yet.', (f) => f.key);

    fill('p-lessons', list(s.lessons), (l) => {
      const from = l.branch ? `from discarded ${str(l.branch)}` : l.task ? `from task ${str(l.task)}` : '';
      const served = Number(l.served) || 0;
      return row(l.key, 'amber', line('title', str(l.lesson)),
        line('dim', `${from} · served in ${Brain.plural(served, 'briefing')} since`));
    }, 'No lessons yet. A discarded fork can leave one.', (l) => l.key);

    fill('p-briefings', list(s.briefings), (b) => {
      const carried = counted(b.carried, 'singular');
      const omitted = counted(b.omitted, 'plural');
      return row(null, 'violet',
        line('title', `to ${str(b.to)} · ${b.bytes} B · about ${Brain.tokens(b.bytes)} tokens`),
        line('dim', (carried || 'empty project: a hint to start')
          + (omitted ? ` · cut to fit: ${omitted}` : '')
          + (b.since_commits !== null && b.since_commits !== undefined ? ` · since last look: ${b.since_commits} commits` : '')));
    }, 'None yet.');

    fill('p-autopilot', Brain.autopilotRows(s.autopilot), (r) =>
      el('div', `row ${r.tone ?? ''}`, line('title', r.title),
        r.lines.map((l) => line('sub', parts(l))),
        r.status && word(r.tone ?? 'plain', r.status)),
    'Nothing yet. Autopilot is off until a repository switches it on.');

    const f = s.footer && typeof s.footer === 'object' ? s.footer : {};
    setText($('store'), `store ${size(Number(f.store_bytes) || 0)} · ${(Number(f.commits_retained) || 0).toLocaleString()}`
      + ` commits retained · history from seq ${Number(f.history_from_seq) || 0}`);
    setText($('policy'), `policy: ${s.policy === 'none' ? 'none in force' : str(s.policy)}`);
    setText($('build'), s.page_build ? `page build ${str(s.page_build)}` : '');
    setText($('port'), s.port !== undefined && !exportData ? `:${s.port}` : '');

    // The project drawn is always one of the choices, even one with no entries yet (a client
    // without a project wrote last): otherwise the picker would show the first project while
    // another is drawn, and choosing that first one would change nothing.
    const names = list(s.namespaces).map(str);
    if (typeof s.namespace === 'string' && !names.includes(s.namespace)) names.unshift(s.namespace);
    picker($('ns'), names, view.ns);
    picker($('branch'), list(s.branches).map(str), view.branch);
  }

  function renderAttention(items) {
    fill('p-attention', list(items), (a) =>
      row(list(a.keys)[0], null, line('title', str(a.title)), line('sub', str(a.detail))),
    'Nothing needs attention.', (a) => list(a.keys)[0]);
  }

  function size(bytes) {
    if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
    if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} kB`;
    return `${bytes} B`;
  }

  // A picker is rebuilt only when its options or its selection changed.
  function picker(select, names, current) {
    const signature = JSON.stringify([names, current]);
    if (select.dataset.signature === signature) return;
    select.dataset.signature = signature;
    clear(select);
    for (const name of names) {
      const option = el('option', null, name);
      option.value = name;
      option.selected = name === current;
      select.append(option);
    }
  }

  function choose() {
    view.ns = $('ns').value || view.ns;
    view.branch = $('branch').value || view.branch;
    view.scrub = null;
    view.focus = null;
    closeSheet();
    lowerDirty = true;
    load();
  }
  $('ns').addEventListener('change', choose);
  $('branch').addEventListener('change', choose);

  // --- Sheets ---

  const sheet = $('sheet');
  let sheetGen = 0, hideTimer = 0;
  function openSheet(kind, title) {
    sheetGen++;
    win.clearTimeout(hideTimer);
    $('sheet-kind').textContent = kind;
    $('sheet-title').textContent = title;
    clear($('sheet-body'));
    sheet.hidden = false;
    void sheet.offsetWidth; // start the slide from outside the window
    sheet.classList.add('open');
    $('sheet-title').focus();
    return sheetGen;
  }
  function closeSheet() {
    if (sheet.hidden) return;
    sheetGen++;
    sheet.classList.remove('open');
    win.clearTimeout(hideTimer);
    hideTimer = win.setTimeout(() => { sheet.hidden = true; }, 280);
  }
  $('sheet-close').addEventListener('click', () => {
    closeSheet();
    $('stage').focus();
  });
  const body = () => $('sheet-body');
  const heading = (t) => el('h3', null, t);

  function connections(node) {
    const rows = [];
    for (const e of graph.edges) {
      if (e.a !== node.id && e.b !== node.id) continue;
      const other = graph.byId.get(e.a === node.id ? e.b : e.a);
      if (!other) continue;
      const link = el('button', 'nodelink', other.label);
      link.type = 'button';
      link.addEventListener('click', () => openNode(other));
      rows.push(el('li', null, `${other.kind} `, link, ` ${e.kind}`));
    }
    return [heading('Connected to'), rows.length ? el('ul', 'plain', rows) : el('p', 'empty', 'nothing yet')];
  }

  function openNode(node) {
    if (!node) return;
    view.focus = node;
    showTip(node);
    const gen = openSheet(node.kind + (node.who ? ` · written by ${node.who}` : ''), node.label);
    const box = body();
    if (node.kind === 'agent' || node.kind === 'file') {
      const state = node.kind === 'agent' ? node.state ?? 'away' : node.state;
      if (state) box.append(el('p', `word ${toneOf(state)}`, state));
      box.append(...connections(node));
      return;
    }
    if (node.kind === 'brief') {
      const b = list(view.summary?.briefings).find((x) => `brief:${String(x.order).padStart(12, '0')}` === node.id);
      if (b) {
        box.append(el('p', null, `${b.bytes} B, about ${Brain.tokens(b.bytes)} tokens, to ${str(b.to)}`
          + (b.since_commits !== null && b.since_commits !== undefined ? ` · since last look: ${b.since_commits} commits` : '')
          + (b.task ? ` · ranked for “${str(b.task)}”` : '')));
        box.append(heading('Carried'), countList(b.carried, 'singular'), heading('Cut to fit'), countList(b.omitted, 'plural'));
      }
      box.append(...connections(node));
      return;
    }
    const wait = el('p', 'dim', 'loading…');
    box.append(wait);
    call('entry', { branch: view.branch, key: node.id, at: view.scrub }).then((e) => {
      if (gen !== sheetGen) return;
      wait.remove();
      box.append(el('p', 'mono', `${str(e.key)} · ${e.bytes} B · since seq ${e.created_seq}`));
      box.append(el('pre', 'value', str(e.value)));
      if (Array.isArray(e.sources)) {
        box.append(heading('Sources'), el('ul', 'plain', e.sources.map((s) =>
          el('li', null, el('code', null, str(s.path)), ' ', word(toneOf(s.state), str(s.state))))));
      }
      const meta = e.meta && typeof e.meta === 'object' ? Object.entries(e.meta) : [];
      if (meta.length) {
        box.append(heading('Metadata'), el('ul', 'plain', meta.map(([k, v]) =>
          el('li', null, el('code', null, k), ' ', str(v)))));
      }
      box.append(heading('History'));
      const history = list(e.history);
      if (!history.length) box.append(el('p', 'empty', 'no history in the retained commits'));
      else {
        box.append(el('ul', 'plain', history.map((h) => el('li', null, el('code', null, `seq ${h.seq}`),
          ` ${str(h.what)}`, h.by ? ` by ${str(h.by)}` : '', h.message ? ` · ${str(h.message)}` : ''))));
      }
      if (e.history_truncated) box.append(el('p', 'dim', 'older history not shown'));
      box.append(...connections(node));
    }, (fault) => {
      if (gen !== sheetGen) return;
      wait.remove();
      box.append(el('p', 'failed', fault.message), ...connections(node));
    });
  }
  const toneOf = (state) => (state === 'stale' || state === 'away' ? 'amber'
    : state === 'fresh' || state === 'done' || state === 'connected' ? 'mint'
      : state === 'claimed' ? 'blue' : 'dim');
  function countList(map, named) {
    const items = Object.entries(map && typeof map === 'object' ? map : {})
      .map((pair) => el('li', null, countText(pair, named)));
    return items.length ? el('ul', 'plain', items) : el('p', 'empty', 'nothing');
  }

  function openCompare() {
    if (stopped()) return;
    const gen = openSheet('Compare branches', 'Two branches, side by side');
    const box = body();
    const branches = list(view.summary?.branches).map(str);
    const a = el('select', null), b = el('select', null);
    a.setAttribute('aria-label', 'first branch');
    b.setAttribute('aria-label', 'second branch');
    picker(a, branches, view.branch);
    picker(b, branches, branches.find((x) => x !== view.branch) ?? view.branch);
    const go = el('button', 'tool', 'Compare');
    go.type = 'button';
    const out = el('div', 'result');
    box.append(el('p', 'sub', 'The keys that differ: what a merge would face. Nothing here merges anything.'),
      el('div', 'pickers', a, b, go), out);
    go.addEventListener('click', () => {
      clear(out);
      out.append(el('p', 'dim', 'comparing…'));
      const left = a.value, right = b.value;
      call('diff', { a: left, b: right, ns: view.ns }).then((d) => {
        if (gen !== sheetGen) return;
        clear(out);
        const count = Number(d.count) || 0;
        const omitted = Number(d.omitted) || 0;
        out.append(el('p', null, (count ? (count === 1 ? '1 key differs' : `${count} keys differ`) : 'No key differs')
          + (omitted ? ` · ${omitted} not shown` : '')));
        out.append(el('ul', 'plain', list(d.changes).map((c) => el('li', 'change',
          word(c.kind === 'added' ? 'mint' : c.kind === 'removed' ? 'amber' : 'blue', str(c.kind)), ' ',
          el('code', null, str(c.key)),
          c.a !== null && c.a !== undefined && line('sub', `${left}: ${str(c.a)}`),
          c.b !== null && c.b !== undefined && line('sub', `${right}: ${str(c.b)}`)))));
      }, (fault) => {
        if (gen !== sheetGen) return;
        clear(out);
        out.append(el('p', 'failed', fault.message));
      });
    });
  }

  function openExport() {
    if (stopped()) return;
    const gen = openSheet('Export this view', 'Export this view');
    const box = body();
    const wait = el('p', 'dim', 'checking…');
    box.append(wait);
    const where = { ns: view.ns, branch: view.branch, at: view.scrub };
    call('export', { ...where, preview: 1 }).then((p) => {
      if (gen !== sheetGen) return;
      wait.remove();
      box.append(el('p', null, `One self-contained file: this page, with ${Brain.plural(Number(p.entries) || 0, 'entry', 'entries')}`
        + ` and ${Brain.plural(Number(p.nodes) || 0, 'node')} of ${str(p.namespace)} on ${str(p.branch)}`
        + (p.at !== null && p.at !== undefined ? ` as it was at seq ${p.at}` : '')
        + `, about ${Math.round((Number(p.bytes) || 0) / 1024)} kB`));
      box.append(el('p', 'sub', 'It opens from disk, needs no daemon, and reaches out to nothing. It is read only, like this page. '
        + 'Your browser saves it where downloads go; nothing is uploaded.'));
      const withheld = list(p.withheld);
      if (withheld.length) {
        box.append(heading('Withheld as possible credentials'), el('ul', 'plain', withheld.map((w) =>
          el('li', null, el('code', null, str(w.where)), ' ', word('amber', str(w.rule))))));
      } else {
        box.append(heading('Withheld'), el('p', 'dim', 'nothing looked like a credential'));
      }
      const file = str(p.file);
      const save = el('button', 'tool', `Download ${file}`);
      save.type = 'button';
      const status = el('p', 'dim', '');
      box.append(save, status);
      save.addEventListener('click', () => {
        status.classList.remove('failed');
        status.textContent = 'making the file…';
        call('export', where, true).then((answer) => answer.blob()).then((blob) => {
          const address = URL.createObjectURL(blob);
          const link = el('a', null);
          link.href = address;
          link.download = file;
          link.hidden = true;
          doc.body.append(link);
          link.click();
          link.remove();
          win.setTimeout(() => URL.revokeObjectURL(address), 60000);
          if (gen === sheetGen) status.textContent = 'saved by your browser';
        }, (fault) => {
          if (gen !== sheetGen) return;
          status.textContent = fault.message;
          status.classList.add('failed');
        });
      });
    }, (fault) => {
      if (gen !== sheetGen) return;
      wait.remove();
      box.append(el('p', 'failed', fault.message));
    });
  }
  $('compare').addEventListener('click', openCompare);
  $('export').addEventListener('click', openExport);

  // --- Search, time slider, lenses, theme ---

  const search = $('search');
  search.addEventListener('input', () => {
    win.clearTimeout(timers.search);
    const q = search.value.trim();
    if (!q) {
      view.hits = new Set();
      return;
    }
    timers.search = win.setTimeout(() => {
      call('search', { ns: view.ns, branch: view.branch, q }).then((answer) => {
        if (search.value.trim() !== q) return;
        view.hits = new Set(list(answer.hits).map((h) => h && h.key).filter((k) => typeof k === 'string'));
      }, () => {});
    }, 120);
  });

  const slider = $('slider');
  function showSlider() {
    const max = Number(slider.max) || 0, value = Number(slider.value) || 0;
    setText($('slider-label'), view.scrub === null
      ? 'now · drag to see the past, read only'
      : `viewing seq ${value} of ${max} · the past, read only`);
    const done = `${max ? (100 * value) / max : 100}%`;
    if (slider.style.getPropertyValue('--fill') !== done) slider.style.setProperty('--fill', done);
  }
  slider.addEventListener('input', () => {
    const value = Number(slider.value), max = Number(slider.max);
    view.scrub = value < max ? value : null;
    lowerDirty = true;
    showSlider();
    win.clearTimeout(timers.slider);
    timers.slider = win.setTimeout(load, 200);
  });

  for (const button of doc.querySelectorAll('#lenses button[data-lens]')) {
    button.addEventListener('click', () => {
      view.lens = button.dataset.lens;
      for (const b of doc.querySelectorAll('#lenses button[data-lens]')) {
        b.setAttribute('aria-pressed', String(b === button));
      }
      doc.body.classList.toggle('lens-other', view.lens !== 'all');
      lowerDirty = true;
    });
  }

  const light = new URLSearchParams(win.location.search).has('light');
  doc.documentElement.classList.toggle('light', light);
  $('theme').setAttribute('aria-pressed', String(light));
  $('theme').addEventListener('click', () => {
    const params = new URLSearchParams(win.location.search);
    if (light) params.delete('light');
    else params.set('light', '');
    const q = params.toString().replace(/=(?=&|$)/g, '');
    win.location.assign(`${win.location.pathname}${q ? `?${q}` : ''}${win.location.hash}`);
  });

  // --- Drawing ---

  const stage = $('stage'), lower = $('lower'), upper = $('upper'), tip = $('tip');
  const lctx = lower.getContext('2d'), uctx = upper.getContext('2d');
  let W = 0, H = 0, ratio = 1, lowerDirty = true, nextFullAt = 0, fullAt = 0, waitFull = false, upperBusy = false;
  const pulses = [], born = [], glowing = new Set();
  let shown = [], grid = new Map();
  const themeColor = (name) => win.getComputedStyle(doc.documentElement).getPropertyValue(name).trim();
  const palette = { txt: themeColor('--txt'), sub: themeColor('--sub'), dim: themeColor('--dim') };

  function resize() {
    const box = stage.getBoundingClientRect();
    W = box.width;
    H = box.height;
    ratio = win.devicePixelRatio || 1;
    for (const c of [lower, upper]) {
      c.width = Math.max(1, Math.round(W * ratio));
      c.height = Math.max(1, Math.round(H * ratio));
    }
    lowerDirty = true;
    nextFullAt = 0;
  }
  resize();
  if (typeof win.ResizeObserver === 'function') new win.ResizeObserver(resize).observe(stage);
  else win.addEventListener('resize', resize);

  const sx = (n) => W * (Brain.COLX[n.col] ?? Brain.COLX[5]);
  const sy = (n) => 0.11 * H + (0.78 * H * n.y) / graph.height;
  const radius = (n) => (n.kind === 'agent' ? 7 : n.kind === 'file' ? 2.5 : 4.5);
  const fillOf = (n) => (n.state === 'stale' ? Brain.AMBER
    : n.kind === 'task' && n.state === 'done' ? Brain.MINT : Brain.colorOf(n.kind));
  const isShown = (n) => n && n.shown === lowerStamp;
  let lowerStamp = 0;

  function glow(node, until) {
    node.glow = Math.max(node.glow, until);
    glowing.add(node);
  }

  // The static layer. A large graph costs the browser far more to rasterise than to describe, so
  // when the only change since the last drawing is new nodes and edges (what events and confirming
  // loads bring), those are painted over what is there; anything removed, moved or restyled, a new
  // size, lens or moment, draws it all again. Labels that only a hit, hover or focus brings out in
  // a crowded column are drawn with the rings on the moving layer, so moving the pointer costs
  // nothing here.
  let drawn = null; // { nodes: Map id -> look, edges: Map edge id -> style, size }
  let perColumn = [0, 0, 0, 0, 0, 0, 0];
  const alphaOf = (n) => (n.kind === 'file' ? 0.6 : n.kind === 'agent' && n.state === 'away' ? 0.5 : 1);
  function labelOf(n, crowd) {
    let label = n.label;
    if (crowd > 6 && label.length > 34) label = `${label.slice(0, 33)}…`;
    if (n.kind === 'agent' && n.state === 'away') label += ' (away)';
    return label;
  }
  const edgeStyle = (e, b) => (e.kind === 'source of' && b.state === 'stale' ? 2 : e.kind === 'wrote' ? 0 : 1);
  const EDGE_LOOK = [[0.25, null], [0.55, null], [0.85, Brain.AMBER]];

  function paintEdges(ctx, edges) {
    ctx.lineWidth = 1.1;
    for (let style = 0; style < 3; style++) {
      ctx.globalAlpha = EDGE_LOOK[style][0];
      ctx.strokeStyle = EDGE_LOOK[style][1] ?? palette.dim;
      for (const [a, b, st] of edges) {
        if (st !== style) continue;
        const mx = (a.sx + b.sx) / 2;
        ctx.beginPath();
        ctx.moveTo(a.sx, a.sy);
        ctx.bezierCurveTo(mx, a.sy, mx, b.sy, b.sx, b.sy);
        ctx.stroke();
      }
    }
  }
  function paintNodes(ctx, nodes, squares) {
    const groups = new Map();
    for (const n of nodes) {
      const key = `${fillOf(n)}|${alphaOf(n)}`;
      let path = groups.get(key);
      if (!path) groups.set(key, (path = new Path2D()));
      const r = radius(n);
      if (squares) path.rect(n.sx - r, n.sy - r, 2 * r, 2 * r);
      else {
        path.moveTo(n.sx + r, n.sy);
        path.arc(n.sx, n.sy, r, 0, 2 * Math.PI);
      }
    }
    for (const [key, path] of groups) {
      const [color, alpha] = key.split('|');
      ctx.globalAlpha = Number(alpha);
      ctx.fillStyle = color;
      ctx.fill(path);
    }
    ctx.globalAlpha = 1;
  }
  function paintLabel(ctx, n, label) {
    if (n.kind === 'agent') {
      ctx.globalAlpha = 1;
      ctx.font = '600 13px system-ui, sans-serif';
      ctx.fillStyle = palette.txt;
    } else {
      ctx.globalAlpha = 0.85;
      ctx.font = '11.5px system-ui, sans-serif';
      ctx.fillStyle = n.state === 'stale' ? Brain.AMBER : palette.sub;
    }
    ctx.textBaseline = 'middle';
    if (n.kind === 'file') {
      ctx.textAlign = 'right';
      ctx.fillText(label, n.sx - 8, n.sy + 4);
    } else {
      // Centred above the node, kept inside the stage at its edges.
      const half = ctx.measureText(label).width / 2;
      ctx.textAlign = 'center';
      ctx.fillText(label, Math.max(half + 2, Math.min(n.sx, W - half - 2)), n.sy - 11);
    }
    ctx.globalAlpha = 1;
  }
  const gridKey = (x, y) => Math.floor(x / 24) * 65536 + Math.floor(y / 24);
  function gridAdd(n) {
    const key = gridKey(n.sx, n.sy);
    const cell = grid.get(key);
    if (cell) cell.push(n);
    else grid.set(key, [n]);
  }

  function paintTitles(ctx) {
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = palette.dim;
    Brain.TITLES.forEach((t, i) => ctx.fillText(t, W * Brain.COLX[i], 0.06 * H));
  }

  // A whole drawing of many edges costs the browser far longer to rasterise than a frame lasts
  // (some 0.4 s for 15,000 curves), and the page would stand still meanwhile. So it is made on a
  // canvas of its own, a slice of edges per frame, each slice rasterised at once and sized to take
  // about 10 ms; the last drawing stays in view until the new one is complete and copied over.
  // Nodes added meanwhile come after, the way any addition does; anything else that changed
  // meanwhile starts another.
  const SLICED_FROM = 1500;
  let slices = null; // { canvas, ctx, size, edges, at, per }
  function drawSlice(edges, size, squares, labelAt, look) {
    if (!slices || slices.size !== size) {
      const canvas = doc.createElement('canvas');
      canvas.width = lower.width;
      canvas.height = lower.height;
      const c = canvas.getContext('2d', { willReadFrequently: true });
      c.setTransform(ratio, 0, 0, ratio, 0, 0);
      paintTitles(c);
      slices = { canvas, ctx: c, size, edges, at: 0, per: 300 };
    }
    const s = slices;
    const t = now();
    paintEdges(s.ctx, s.edges.slice(s.at, s.at + s.per));
    s.at += s.per;
    if (s.at < s.edges.length) {
      s.ctx.getImageData(0, 0, 1, 1);
      s.per = Math.max(100, Math.min(5000, Math.round((s.per * 10) / Math.max(1, now() - t))));
      return;
    }
    paintNodes(s.ctx, shown, squares);
    for (const n of shown) if (perColumn[n.col] <= 40) paintLabel(s.ctx, n, labelAt(n));
    lctx.setTransform(1, 0, 0, 1, 0, 0);
    lctx.clearRect(0, 0, lower.width, lower.height);
    lctx.drawImage(s.canvas, 0, 0);
    drawn = { nodes: new Map(shown.map((n) => [n.id, look(n)])), edges: new Map(s.edges.map(([, , st, id]) => [id, st])), size };
    slices = null;
  }

  function drawLower(force = false) {
    // A whole drawing is due but waits (see `frame`): nothing to compare until then.
    if (!force && waitFull && now() < nextFullAt) return false;
    lowerDirty = false;
    waitFull = false;
    lowerStamp++;
    const ctx = lctx;
    shown = [];
    perColumn = [0, 0, 0, 0, 0, 0, 0];
    for (const n of graph.nodes) {
      if (!Brain.visible(graph, n, view.lens, view.scrub)) continue;
      n.shown = lowerStamp;
      n.sx = sx(n);
      n.sy = sy(n);
      shown.push(n);
      perColumn[n.col] = (perColumn[n.col] ?? 0) + 1;
    }
    const squares = shown.length > 3000;
    const size = `${W} ${H} ${ratio} ${squares} ${palette.dim}`;
    const labelAt = (n) => (perColumn[n.col] <= 40 ? labelOf(n, perColumn[n.col]) : '');
    // This runs every frame while events arrive, so the comparison with what is drawn allocates
    // nothing per node: only new nodes and edges are collected.
    let more = drawn !== null && drawn.size === size;
    let moved = false; // a load brought new objects for nodes already drawn
    const newNodes = [];
    let seen = 0;
    if (more) {
      for (const n of shown) {
        const d = drawn.nodes.get(n.id);
        if (!d) {
          newNodes.push(n);
          continue;
        }
        seen++;
        if (d.node !== n) {
          d.node = n;
          moved = true;
        }
        if (d.x !== n.sx || d.y !== n.sy || d.fill !== fillOf(n) || d.alpha !== alphaOf(n) || d.r !== radius(n)
          || d.label !== labelAt(n)) {
          more = false;
          break;
        }
      }
      if (more && seen !== drawn.nodes.size) more = false;
    }
    const edges = [], newEdges = [];
    let seenEdges = 0;
    for (const e of graph.edges) {
      const a = graph.byId.get(e.a), b = graph.byId.get(e.b);
      if (!isShown(a) || !isShown(b)) continue;
      const edge = [a, b, edgeStyle(e, b), (e.id ??= `${e.a}\u0000${e.b}\u0000${e.kind}`)];
      edges.push(edge);
      if (!more) continue;
      const style = drawn.edges.get(edge[3]);
      if (style === undefined) newEdges.push(edge);
      else if (style !== edge[2]) more = false;
      else seenEdges++;
    }
    if (more && seenEdges !== drawn.edges.size) more = false;
    const look = (n) => ({ node: n, x: n.sx, y: n.sy, fill: fillOf(n), alpha: alphaOf(n), r: radius(n), label: labelAt(n) });
    if (!more && !force && edges.length > SLICED_FROM) {
      drawSlice(edges, size, squares, labelAt, look);
      // Hits go to the nodes shown now, while the last drawing stays in view.
      grid = new Map();
      for (const n of shown) gridAdd(n);
      lowerDirty = true;
      return false;
    }
    slices = null;
    if (!more && !force && now() < nextFullAt) {
      lowerDirty = true;
      waitFull = true;
      return false;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (more) {
      // Ends of new edges are painted again, so nodes stay above edges.
      const ends = new Set(newNodes);
      for (const [a, b] of newEdges) ends.add(a).add(b);
      paintEdges(ctx, newEdges);
      paintNodes(ctx, ends, squares);
      for (const n of newNodes) if (perColumn[n.col] <= 40) paintLabel(ctx, n, labelAt(n));
      for (const n of newNodes) drawn.nodes.set(n.id, look(n));
      for (const [, , style, id] of newEdges) drawn.edges.set(id, style);
    } else {
      ctx.clearRect(0, 0, W, H);
      paintTitles(ctx);
      paintEdges(ctx, edges);
      paintNodes(ctx, shown, squares);
      for (const n of shown) if (perColumn[n.col] <= 40) paintLabel(ctx, n, labelAt(n));
      drawn = { nodes: new Map(shown.map((n) => [n.id, look(n)])), edges: new Map(edges.map(([, , st, id]) => [id, st])), size };
    }
    // The grid holds node objects: after a load brought new ones it is built again, since a grid
    // holding the old ones would hit nodes that are no longer shown.
    if (!more || moved) {
      grid = new Map();
      for (const n of shown) gridAdd(n);
    } else {
      for (const n of newNodes) gridAdd(n);
    }
    if (!more) fullAt = now();
    return !more;
  }

  // The nearest shown node within 10 px, looking only at the nine cells around the point.
  function pick(x, y) {
    const cx = Math.floor(x / 24), cy = Math.floor(y / 24);
    let best = null, dist = 100;
    for (let i = -1; i <= 1; i++) {
      for (let j = -1; j <= 1; j++) {
        for (const n of grid.get((cx + i) * 65536 + (cy + j)) ?? []) {
          const d = (n.sx - x) ** 2 + (n.sy - y) ** 2;
          if (d <= dist) {
            dist = d;
            best = n;
          }
        }
      }
    }
    return best;
  }

  function ring(ctx, n, gap, width, color) {
    ctx.beginPath();
    ctx.arc(n.sx, n.sy, radius(n) + gap, 0, 2 * Math.PI);
    ctx.lineWidth = width;
    ctx.strokeStyle = color;
    ctx.stroke();
  }

  const ease = (t) => t * t * (3 - 2 * t);
  function along(a, b, t) {
    const mx = (a.sx + b.sx) / 2;
    const u = 1 - t;
    return {
      x: u * u * u * a.sx + 3 * u * u * t * mx + 3 * u * t * t * mx + t * t * t * b.sx,
      y: u * u * u * a.sy + 3 * u * u * t * a.sy + 3 * u * t * t * b.sy + t * t * t * b.sy,
    };
  }

  // A pulse whose end is gone or hidden is dropped; one whose end waits for the static layer's
  // next drawing waits with it.
  const gone = (n) => !n || graph.byId.get(n.id) !== n || !Brain.visible(graph, n, view.lens, view.scrub);

  // A radial glow of one colour and radius, drawn once at the device's resolution and then copied:
  // filling a gradient for every pulse and glow of every frame costs far more than copying.
  const halos = new Map();
  function halo(color, r) {
    const key = `${color} ${r} ${ratio}`;
    let sprite = halos.get(key);
    if (sprite) return sprite;
    sprite = doc.createElement('canvas');
    sprite.width = sprite.height = Math.max(1, Math.ceil(2 * r * ratio));
    const g = sprite.getContext('2d');
    g.scale(sprite.width / (2 * r), sprite.height / (2 * r));
    const gradient = g.createRadialGradient(r, r, 0, r, r, r);
    gradient.addColorStop(0, color);
    gradient.addColorStop(1, 'transparent');
    g.fillStyle = gradient;
    g.fillRect(0, 0, 2 * r, 2 * r);
    halos.set(key, sprite);
    return sprite;
  }

  function drawUpper(t) {
    const ctx = uctx;
    const motion = !reduced.matches && !stopped();
    if (!motion) {
      pulses.length = 0;
      born.length = 0;
      glowing.clear();
    }
    const rings = view.hits.size || view.focus || view.hover;
    if (!upperBusy && !rings && !pulses.length && !glowing.size && !born.length) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, W, H);
    upperBusy = false;
    if (motion) {
      for (let i = pulses.length - 1; i >= 0; i--) {
        const p = pulses[i];
        const a = graph.byId.get(p.a), b = graph.byId.get(p.b);
        if (gone(a) || gone(b)) {
          pulses.splice(i, 1);
          continue;
        }
        upperBusy = true;
        if (!isShown(a) || !isShown(b)) continue;
        if (p.delay > 0) {
          p.delay -= 16;
          continue;
        }
        p.t += 0.022;
        if (p.t >= 1) {
          pulses.splice(i, 1);
          continue;
        }
        const e = ease(p.t);
        const at = p.back ? along(b, a, e) : along(a, b, e);
        ctx.globalAlpha = 0.7;
        ctx.drawImage(halo(p.color, 14), at.x - 14, at.y - 14, 28, 28);
        ctx.globalAlpha = 1;
        ctx.fillStyle = p.color;
        ctx.beginPath();
        ctx.arc(at.x, at.y, 2.5, 0, 2 * Math.PI);
        ctx.fill();
        upperBusy = true;
      }
      for (const n of glowing) {
        if (n.glow <= t || graph.byId.get(n.id) !== n) {
          glowing.delete(n);
          continue;
        }
        if (!isShown(n)) continue;
        ctx.globalAlpha = 0.6;
        ctx.drawImage(halo(fillOf(n), 26), n.sx - 26, n.sy - 26, 52, 52);
        upperBusy = true;
      }
      for (let i = born.length - 1; i >= 0; i--) {
        const n = born[i];
        const age = t - n.born;
        if (age >= 500 || graph.byId.get(n.id) !== n) {
          born.splice(i, 1);
          continue;
        }
        if (!isShown(n) || age < 0) continue;
        ctx.globalAlpha = 1 - age / 500;
        ring(ctx, n, (14 * age) / 500, 1.5, fillOf(n));
        upperBusy = true;
      }
      ctx.globalAlpha = 1;
    }
    const crowded = (n) => {
      if (perColumn[n.col] > 40) paintLabel(ctx, n, labelOf(n, perColumn[n.col]));
    };
    for (const id of view.hits) {
      const n = graph.byId.get(id);
      if (!isShown(n)) continue;
      ring(ctx, n, 5, 1.5, Brain.MINT);
      crowded(n);
    }
    if (isShown(view.focus)) {
      ring(ctx, view.focus, 7, 2, '#e6edf3');
      crowded(view.focus);
    }
    if (isShown(view.hover)) {
      ring(ctx, view.hover, 4, 1, '#e6edf3');
      crowded(view.hover);
    }
    if (rings) upperBusy = true;
  }

  let frames = 0, fps = 0, lastSecond = 0;
  function showPerf() {
    if (view.firstPaint === null) return;
    setText($('perf'), `first paint ${view.firstPaint} ms · ${Brain.plural(graph.nodes.length, 'node')} · ${fps} fps`);
  }
  function frame() {
    const t = now();
    frames++;
    if (t - lastSecond >= 1000) {
      fps = frames;
      frames = 0;
      lastSecond = t;
      showPerf();
    }
    // A whole drawing of a large graph takes the browser a while to rasterise, which shows as the
    // gap to the next frame: the next whole drawing waits a few times that long.
    if (fullAt) {
      const cost = t - fullAt;
      nextFullAt = cost > 50 ? t + Math.min(3 * cost, 3000) : 0;
      fullAt = 0;
    }
    if (lowerDirty) drawLower();
    drawUpper(t);
    win.requestAnimationFrame(frame);
  }

  // --- Pointer and keyboard ---

  function showTip(node) {
    if (!node || !isShown(node)) {
      tip.hidden = true;
      return;
    }
    const state = node.kind === 'agent' ? node.state ?? 'away' : node.state;
    clear(tip);
    tip.append(el('span', 'line dim', node.kind + (node.who ? ` · by ${node.who}` : '') + (state ? ` · ${state}` : '')),
      el('span', 'line title', node.label));
    if (node.kind !== 'agent' && node.kind !== 'file') tip.append(el('span', 'line mono', node.id));
    tip.style.left = `${Math.max(0, Math.min(node.sx + 14, W - 330))}px`;
    tip.style.top = `${node.sy + 14}px`;
    tip.hidden = false;
  }
  stage.addEventListener('pointermove', (event) => {
    const box = stage.getBoundingClientRect();
    const x = event.clientX - box.left, y = event.clientY - box.top;
    const node = pick(x, y);
    stage.classList.toggle('over', !!node);
    view.hover = node;
    if (node) {
      showTip(node);
      tip.style.left = `${Math.max(0, Math.min(x + 14, W - 330))}px`;
      tip.style.top = `${y + 14}px`;
    } else showTip(view.focus);
  });
  stage.addEventListener('pointerleave', () => {
    view.hover = null;
    stage.classList.remove('over');
    showTip(view.focus);
  });
  stage.addEventListener('click', (event) => {
    const box = stage.getBoundingClientRect();
    const node = pick(event.clientX - box.left, event.clientY - box.top);
    if (node) openNode(node);
  });
  stage.addEventListener('keydown', (event) => {
    if (event.key.startsWith('Arrow')) {
      event.preventDefault();
      if (lowerDirty) drawLower(true);
      const from = isShown(view.focus) ? view.focus : null;
      const next = from ? Brain.nearest(shown, from, event.key, (n) => ({ x: n.sx, y: n.sy })) : shown[0];
      if (next) view.focus = next;
      showTip(view.focus);
    } else if (event.key === 'Enter' && isShown(view.focus)) {
      event.preventDefault();
      openNode(view.focus);
    }
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      closeSheet();
      view.focus = null;
      tip.hidden = true;
      if (doc.activeElement === doc.body || sheet.contains(doc.activeElement)) stage.focus();
    } else if (event.key === '/' && !event.ctrlKey && !event.metaKey && !event.altKey) {
      const active = doc.activeElement;
      if (active && ['INPUT', 'SELECT', 'TEXTAREA'].includes(active.tagName)) return;
      if (search.disabled) return;
      event.preventDefault();
      search.focus();
    }
  });

  // --- Start ---

  if (exportData) {
    session.token = 'export';
    view.ns = typeof exportData.namespace === 'string' ? exportData.namespace : null;
    view.branch = typeof exportData.branch === 'string' ? exportData.branch : null;
    win.requestAnimationFrame(frame);
    load().then(() => {
      const n = Number(exportData.withheld) || 0;
      const at = exportData.at ?? exportData.seq;
      $('banner').textContent = `An export of project ${str(exportData.namespace)} on branch ${str(exportData.branch)}`
        + ` at seq ${at}, made by Lorimet ${str(exportData.version)}. It carries a copy of the view and nothing moves.`
        + ' Search here is a plain word match, not the engine\'s ranking.'
        + (n ? ` ${n} ${n === 1 ? 'value was' : 'values were'} withheld as a possible credential.` : '');
      $('banner').hidden = false;
      session.set('exported');
    });
    return { session, graph, view };
  }

  const token = Brain.readToken(win.location.hash);
  if (!token) {
    session.set('no-token');
    return { session, graph, view };
  }
  session.token = token;
  win.requestAnimationFrame(frame);
  call('summary').then(async (summary) => {
    if (String(summary.port) !== ownPort) {
      stop();
      return;
    }
    view.ns = typeof summary.namespace === 'string' ? summary.namespace : null;
    view.branch = typeof summary.branch === 'string' ? summary.branch : null;
    session.version = summary.version ?? null;
    session.port = summary.port;
    session.set('connected');
    await load();
    if (stopped()) return;
    stream = Brain.streamEvents(win.fetch.bind(win), token, onEvent, () => {
      if (!stopped()) probe();
    });
  }, () => stop());
  return { session, graph, view };
}

if (typeof module === 'object' && module && module.exports) {
  module.exports = { Brain, boot, exportIo };
} else if (typeof window === 'object' && typeof document === 'object') {
  boot(window, document);
}
