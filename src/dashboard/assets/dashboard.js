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

  function stat(label, value, cls) {
    return el('div', {}, el('dt', {}, label), el('dd', cls ? { class: cls } : {}, value));
  }

  // Bars per minute over the last hour: completions up from the middle line,
  // failures down from it.
  function chart(completed, failed) {
    const n = completed.length;
    const max = Math.max(1, ...completed, ...failed);
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'chart');
    svg.setAttribute('viewBox', `0 0 ${n * 3} 40`);
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('role', 'img');
    const total = (a) => a.reduce((x, y) => x + y, 0);
    const label = `${total(completed)} completed and ${total(failed)} failed in the last hour, per minute`;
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
    return svg;
  }

  function queueCard(q) {
    const waitingNow = q.due !== undefined ? q.due : q.waiting;
    const head = el('div', { class: 'card-head' }, el('h3', {}, q.name));
    if (q.paused) head.append(el('span', { class: 'badge warn' }, 'paused'));
    else if (!q.workers) head.append(el('span', { class: 'badge' }, 'no worker'));
    const stats = el('dl', { class: 'stats' },
      stat('Waiting now', waitingNow),
      stat('Scheduled later', q.scheduled !== undefined ? q.scheduled : '-'),
      stat('Running', q.running),
      stat('Held back', q.held_back),
      stat('Completed 1h', q.completed_last_hour),
      stat('Failed 1h', q.failures_last_hour, q.failures_last_hour ? 'bad' : ''),
      stat('Workers', q.workers),
      stat('Oldest waiting', age(q.oldest_waiting_seconds)));
    const card = el('article', { class: 'card queue', 'data-queue': q.name }, head, stats,
      chart(q.completed_per_minute || [], q.failed_per_minute || []),
      el('div', { class: 'chart-legend' }, el('span', {}, '1 hour ago'), el('span', {}, 'now')));
    return card;
  }

  function renderQueues(queues) {
    const box = document.getElementById('queues');
    if (!queues.length) {
      box.replaceChildren(el('p', { class: 'empty' }, 'No queue has tasks or a worker.'));
      return;
    }
    box.replaceChildren(...queues.map(queueCard));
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

  function renderFailures(failures) {
    const box = document.getElementById('failures');
    if (!failures.length) {
      box.replaceChildren(el('p', { class: 'empty' }, 'No failure rows.'));
      return;
    }
    box.replaceChildren(...failures.map((f) => {
      const reason = (f.reason || 'failed') + (f.exit_status !== null && f.exit_status !== undefined
        ? ` (exit status ${f.exit_status})` : '');
      return el('article', { class: 'failure', 'data-task': String(f.task_id) },
        el('div', { class: 'failure-head' },
          el('span', { class: 'task' }, `task ${f.task_id}`),
          el('span', { class: 'queue' }, f.queue),
          el('span', { class: 'reason' }, reason),
          el('span', { class: 'meta' }, `attempt ${f.attempts} \u00b7 `,
            el('time', { datetime: f.created_at }, f.created_at.replace('T', ' ')),
            ` (${age(f.age_seconds)} ago)`)),
        f.log_head ? el('pre', { class: 'log' }, f.log_head) : el('p', { class: 'empty' }, 'No log.'),
        ...refusedOutput(f));
    }));
  }

  function setState(text, error) {
    const s = document.getElementById('state');
    s.textContent = text;
    s.className = error ? 'state error' : 'state';
  }

  async function refresh() {
    try {
      const res = await fetch('/api/status', { cache: 'no-store' });
      if (!res.ok) throw new Error(`HTTP ${res.status}: ${(await res.text()).trim()}`);
      const data = await res.json();
      renderQueues(data.queues || []);
      renderNodes(data.nodes || []);
      renderFailures(data.failures || []);
      lastGood = new Date();
      setState(`Updated ${lastGood.toLocaleTimeString()}, every ${REFRESH_MS / 1000} s`, false);
    } catch (e) {
      const since = lastGood ? ` Showing what was read at ${lastGood.toLocaleTimeString()}.` : '';
      setState(`Cannot read the status: ${e.message}.${since}`, true);
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }

  refresh();
})();
