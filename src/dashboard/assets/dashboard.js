// The dashboard's script: reads /api/status every few seconds and draws it.
// Every value reaches the page as text (textContent, text nodes and
// attributes), never as markup: task logs and queue names are untrusted.
'use strict';

(function () {
  const REFRESH_MS = 3000;
  const SVG = 'http://www.w3.org/2000/svg';
  let lastGood = null;

  // An element with attributes and children (strings become text nodes).
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
    }
    return e;
  }

  // Seconds as 42s, 3m07s, 5h02m or 3d04h, like `drovane status`.
  function age(seconds) {
    if (seconds === null || seconds === undefined) return '-';
    const s = Math.max(0, Math.floor(seconds));
    const two = (n) => String(n).padStart(2, '0');
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm' + two(s % 60) + 's';
    if (s < 86400) return Math.floor(s / 3600) + 'h' + two(Math.floor((s % 3600) / 60)) + 'm';
    return Math.floor(s / 86400) + 'd' + two(Math.floor((s % 86400) / 3600)) + 'h';
  }

  // Every time on the page is UTC, written 2026-03-09 08:15:42 UTC.
  const two = (n) => String(n).padStart(2, '0');
  function clock(date, withDate) {
    const hm = `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}`;
    if (!withDate) return `${hm} UTC`;
    return `${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}-${two(date.getUTCDate())} ` +
      `${hm}:${two(date.getUTCSeconds())} UTC`;
  }
  function stamp(text) {
    const d = new Date(text);
    return Number.isNaN(d.getTime()) ? text : clock(d, true);
  }

  // Bars per minute over the last hour: completions up from the middle line,
  // failures down from it, both against the same scale (the busiest minute).
  function chart(completed, failed) {
    const n = completed.length;
    const max = Math.max(1, ...completed, ...failed);
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'chart');
    svg.setAttribute('viewBox', `0 0 ${n * 3} 40`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    const total = (a) => a.reduce((x, y) => x + y, 0);
    const label = `${total(completed)} completed and ${total(failed)} failed in the last hour, per minute; ` +
      `a full bar is ${max} a minute`;
    svg.setAttribute('aria-label', label);
    const title = document.createElementNS(SVG, 'title');
    title.textContent = label;
    svg.append(title);
    const bar = (i, value, cls, up) => {
      if (!value) return;
      const h = Math.max(1, (value / max) * 19);
      const r = document.createElementNS(SVG, 'rect');
      r.setAttribute('class', cls);
      r.setAttribute('x', String(i * 3));
      r.setAttribute('width', '2');
      r.setAttribute('y', String(up ? 20 - h : 20));
      r.setAttribute('height', String(h));
      svg.append(r);
    };
    for (let i = 0; i < n; i++) {
      bar(i, completed[i], 'c', true);
      bar(i, failed[i], 'f', false);
    }
    return { svg, max };
  }

  // Queue cards stay in the page from one poll to the next, keyed by queue
  // name: a poll changes the texts that changed and redraws a chart only when
  // its counts changed. The counters on the box tell how much was made.
  const cards = new Map();
  const drawn = { cards: 0, charts: 0, polls: 0 };
  const STATS = [
    ['Waiting now', (q) => (q.due !== undefined ? q.due : q.waiting)],
    ['Scheduled later', (q) => (q.scheduled !== undefined ? q.scheduled : '-')],
    ['Running', (q) => q.running],
    ['Held back', (q) => q.held_back],
    ['Completed 1h', (q) => q.completed_last_hour],
    ['Failed 1h', (q) => q.failures_last_hour, (q) => (q.failures_last_hour ? 'bad' : '')],
    ['Workers', (q) => q.workers],
    ['Oldest waiting', (q) => age(q.oldest_waiting_seconds)],
    ['Waiting on tasks', (q) => (q.waiting_on_dependencies !== undefined ? q.waiting_on_dependencies : '-')],
  ];

  // A progress document in a few words: done/total (percent) and the
  // message when it has them, else the document itself; cut to a line.
  function progressText(p) {
    const MAX = 160;
    let t;
    if (p && typeof p.done === 'number') {
      t = typeof p.total === 'number' && p.total > 0
        ? `${p.done}/${p.total} (${Math.floor((100 * p.done) / p.total)}%)` : String(p.done);
      if (p.message !== undefined) t += ` \u00b7 ${typeof p.message === 'string' ? p.message : JSON.stringify(p.message)}`;
    } else {
      t = JSON.stringify(p);
    }
    return t.length > MAX ? t.slice(0, MAX) + '\u2026' : t;
  }

  function setText(node, text) {
    const t = String(text);
    if (node.textContent !== t) node.textContent = t;
  }

  function newCard(name) {
    const badge = el('span', { class: 'badge' });
    const head = el('div', { class: 'card-head' },
      el('h3', {}, el('a', { href: `/tasks?${new URLSearchParams({ queue: name })}` }, name)), badge);
    const values = STATS.map(() => el('dd'));
    const stats = el('dl', { class: 'stats' }, ...STATS.map(([label], i) => el('div', {}, el('dt', {}, label),
      values[i])));
    const from = el('span', {});
    const scale = el('span', { class: 'scale' });
    const to = el('span', {});
    const plot = el('div', { class: 'plot' });
    const progress = el('ul', { class: 'progress' });
    progress.hidden = true;
    const root = el('article', { class: 'card queue', 'data-queue': name }, head, stats, progress, plot,
      el('div', { class: 'chart-legend' }, from, scale, to));
    drawn.cards++;
    return { root, badge, values, progress, plot, from, scale, to, series: '', shown: '' };
  }

  // The latest progress of the queue's running tasks that reported some.
  function updateProgress(c, running) {
    const key = JSON.stringify(running);
    if (key === c.shown) return;
    c.shown = key;
    c.progress.replaceChildren(...running.map((r) => el('li', { 'data-task': String(r.task_id) },
      el('a', { href: `/tasks/${r.task_id}` }, `task ${r.task_id}`), ' ', progressText(r.progress))));
    c.progress.hidden = !running.length;
  }

  function updateCard(c, q, now) {
    const badge = q.paused ? ['badge warn', 'paused'] : !q.workers ? ['badge', 'no worker'] : ['badge', ''];
    if (c.badge.className !== badge[0]) c.badge.className = badge[0];
    setText(c.badge, badge[1]);
    c.badge.hidden = !badge[1];
    STATS.forEach(([, value, cls], i) => {
      setText(c.values[i], value(q));
      const want = cls ? cls(q) : '';
      if (c.values[i].className !== want) c.values[i].className = want;
    });
    const completed = q.completed_per_minute || [];
    const failed = q.failed_per_minute || [];
    const series = completed.join(',') + '/' + failed.join(',');
    if (series !== c.series) {
      const { svg, max } = chart(completed, failed);
      c.plot.replaceChildren(svg);
      c.series = series;
      drawn.charts++;
      setText(c.scale, `full bar: ${max} a minute`);
    }
    setText(c.from, clock(new Date(now.getTime() - 3600 * 1000), false));
    setText(c.to, clock(now, false));
  }

  function renderQueues(data, now) {
    const box = document.getElementById('queues');
    const queues = data.queues || [];
    const total = data.queues_total !== undefined ? data.queues_total : queues.length;
    const seen = new Set();
    const order = [];
    for (const q of queues) {
      let c = cards.get(q.name);
      if (!c) {
        c = newCard(q.name);
        cards.set(q.name, c);
      }
      updateCard(c, q, now);
      updateProgress(c, (data.progress || []).filter((r) => r.queue === q.name));
      seen.add(q.name);
      order.push(c.root);
    }
    for (const [name, c] of cards) {
      if (!seen.has(name)) {
        c.root.remove();
        cards.delete(name);
      }
    }
    if (!queues.length) {
      const text = filter ? `No queue name holds \u201c${filter}\u201d.` : 'No queue has tasks or a worker.';
      box.replaceChildren(el('p', { class: 'empty' }, text));
    } else {
      const kids = box.children;
      const same = kids.length === order.length && order.every((n, i) => kids[i] === n);
      if (!same) box.replaceChildren(...order);
    }
    box.dataset.cardsMade = String(drawn.cards);
    box.dataset.chartsDrawn = String(drawn.charts);
    box.dataset.polls = String(++drawn.polls);
    const shown = document.getElementById('queues-shown');
    const more = total - queues.length;
    setText(shown, more > 0
      ? `${queues.length} of ${total} queues${filter ? ' that match' : ''}, those with the most to see; ` +
        'filter by name to find the others.'
      : filter ? `${total} of the queues match.` : '');
    document.getElementById('queue-filter-box').hidden = !(more > 0 || filter);
  }

  function renderNodes(nodes) {
    const body = document.querySelector('#nodes tbody');
    const rows = [];
    for (const n of nodes) {
      rows.push(el('tr', { class: 'node' },
        el('td', {}, String(n.node_id)),
        el('td', {}, n.hostname),
        el('td', {}, el('span', { class: n.up ? 'badge ok' : 'badge bad' }, n.up ? 'up' : 'down')),
        el('td', { class: 'num' }, age(n.heartbeat_age_seconds)),
        el('td', { class: 'num' }, String(n.running !== undefined ? n.running : '-'))));
      for (const i of n.instances || []) {
        rows.push(el('tr', { class: 'instance' },
          el('td', {}, `instance ${i.instance_id}`),
          el('td', { class: 'queues' }, `pid ${i.pid}` + (i.queues ? ` \u00b7 ${i.queues}` : '')),
          el('td', {}, el('span', { class: i.live ? 'badge ok' : 'badge bad' }, i.live ? 'live' : 'silent')),
          el('td', { class: 'num' }, age(i.renewed_age_seconds)),
          el('td', { class: 'num' }, String(i.running))));
      }
    }
    if (!rows.length) rows.push(el('tr', {}, el('td', { colspan: '5', class: 'empty' }, 'No node has registered.')));
    body.replaceChildren(...rows);
  }

  // Standard output that was not taken as a result, beside the log.
  function refusedOutput(f) {
    if (f.output_head === null || f.output_head === undefined) return [];
    return [
      el('p', { class: 'output-note' }, 'Standard output, not taken as a result: ', f.output_error || ''),
      f.output_head ? el('pre', { class: 'output' }, f.output_head) : el('p', { class: 'empty' }, 'No output.'),
    ];
  }

  // What a failure row's reason means, for a run that left no log.
  const REASONS = {
    exit: 'The command exited with this status and wrote nothing to standard error.',
    retry: 'The command exited with 75 (try again later) and wrote nothing to standard error.',
    signal: 'The command was killed by a signal from outside the service; it wrote nothing to standard error.',
    timeout: 'The command ran past the queue\u2019s timeout_seconds and was stopped; it wrote nothing to ' +
      'standard error before that.',
    'start failed': 'The command could not be started.',
    shutdown: 'The command was stopped by the service\u2019s stop.',
    'lease expired': 'The process that ran it stopped renewing its claim (it died or lost the database); ' +
      'the task was given back.',
    cancelled: 'The task was cancelled (drovane.cancel_task).',
    'attempts exhausted': 'The last allowed attempt failed; the exit status tells how.',
    'invalid output': 'The command exited with 0 but its output was not taken as a result.',
    'output too large': 'The command printed more than the output limit.',
    stalled: 'The command reported no progress for the queue\u2019s heartbeat_timeout and was stopped; it wrote ' +
      'nothing to standard error before that.',
  };

  function renderFailures(failures) {
    const box = document.getElementById('failures');
    if (!failures.length) {
      box.replaceChildren(el('p', { class: 'empty' }, 'No failure rows.'));
      return;
    }
    box.replaceChildren(...failures.map((f) => {
      const reason = (f.reason || 'failed') + (f.exit_status !== null && f.exit_status !== undefined
        ? ` (exit status ${f.exit_status})` : '');
      const runs = f.failed_runs || 1;
      const count = runs > 1
        ? el('span', { class: 'count' }, `${runs} failed runs since `,
          el('time', { datetime: f.first_failed_at }, stamp(f.first_failed_at)))
        : null;
      const why = REASONS[f.reason] || 'The command wrote nothing to standard error.';
      return el('article', { class: 'failure', 'data-task': String(f.task_id) },
        el('div', { class: 'failure-head' },
          el('span', { class: 'task' }, el('a', { href: `/tasks/${f.task_id}` }, `task ${f.task_id}`)),
          el('span', { class: 'queue' }, f.queue),
          el('span', { class: 'reason' }, `last: ${reason}`),
          count,
          el('span', { class: 'meta' }, `attempt ${f.attempts} \u00b7 `,
            el('time', { datetime: f.created_at }, stamp(f.created_at)),
            ` (${age(f.age_seconds)} ago)`)),
        f.log_head ? el('pre', { class: 'log' }, f.log_head) : el('p', { class: 'empty no-log' }, `No log. ${why}`),
        ...refusedOutput(f));
    }));
  }

  function setState(text, error) {
    const s = document.getElementById('state');
    s.textContent = text;
    s.className = error ? 'state error' : 'state';
  }

  // The filter of queue names, sent with every poll.
  let filter = '';
  let timer = null;

  async function refresh() {
    clearTimeout(timer);
    try {
      const url = '/api/status' + (filter ? `?queue=${encodeURIComponent(filter)}` : '');
      const res = await fetch(url, { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}: ${(await res.text()).trim()}`);
      const data = await res.json();
      const now = new Date();
      renderQueues(data, now);
      renderNodes(data.nodes || []);
      renderFailures(data.failures || []);
      lastGood = now;
      setState(`Updated ${clock(lastGood, true)}, every ${REFRESH_MS / 1000} s`, false);
    } catch (e) {
      const since = lastGood ? ` Showing what was read at ${clock(lastGood, true)}.` : '';
      setState(`Cannot read the status: ${e.message}.${since}`, true);
    } finally {
      timer = setTimeout(refresh, REFRESH_MS);
    }
  }

  let typing = null;
  document.getElementById('queue-filter').addEventListener('input', (e) => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      filter = e.target.value.trim();
      refresh();
    }, 300);
  });

  refresh();
})();
