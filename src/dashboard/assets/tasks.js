// The task pages' script: a search (/tasks?q=&queue=&state=&page=) lists
// tasks from /api/tasks; /tasks/ID shows one task from /api/tasks/ID, with
// the actions that apply to it. Every value reaches the page as text
// (textContent and text nodes), never as markup: inputs, outputs, logs, keys
// and queue names are untrusted.
'use strict';

(function () {
  // How much of a long value is shown before "Show all".
  const SHOWN_CHARS = 2000;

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

  const two = (n) => String(n).padStart(2, '0');
  function stamp(text) {
    if (!text) return '-';
    const d = new Date(text);
    if (Number.isNaN(d.getTime())) return text;
    return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ` +
      `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} UTC`;
  }

  const stateLine = document.getElementById('state');
  const content = document.getElementById('content');
  function say(text, bad) {
    stateLine.textContent = text;
    stateLine.classList.toggle('error', !!bad);
  }

  async function getJson(url, options) {
    const res = await fetch(url, Object.assign({ credentials: 'same-origin', cache: 'no-store' }, options || {}));
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = { error: `${res.status} ${res.statusText}` };
    }
    return { ok: res.ok, status: res.status, body };
  }

  function taskLink(id) {
    return el('a', { href: `/tasks/${id}` }, String(id));
  }

  // Links to the tasks of the ids, separated by commas; null when none.
  function idLinks(ids, name) {
    if (!ids || ids.length === 0) return null;
    const span = el('span', { id: name });
    ids.forEach((id, i) => {
      if (i > 0) span.append(', ');
      span.append(taskLink(id));
    });
    return span;
  }

  function queueLink(queue, state) {
    const q = new URLSearchParams({ queue });
    if (state) q.set('state', state);
    return el('a', { href: `/tasks?${q}` }, queue);
  }

  // A value of the task that may be long: its start, with a button that
  // shows the rest; a value that the server cut says so.
  function longValue(label, v) {
    if (!v) return null;
    const chars = Array.from(v.text);
    const pre = el('pre', {}, chars.length > SHOWN_CHARS ? chars.slice(0, SHOWN_CHARS).join('') : v.text);
    const box = el('div', { class: 'value', 'data-value': label }, el('h3', {}, label), pre);
    if (chars.length > SHOWN_CHARS) {
      const more = el('button', { type: 'button', class: 'show-all' }, `Show all ${v.length} characters`);
      more.addEventListener('click', () => {
        pre.textContent = v.text;
        more.remove();
      });
      box.append(more);
    }
    if (v.length > chars.length) {
      box.append(el('p', { class: 'cut' },
        `Cut at ${chars.length} of ${v.length} characters; the whole value is in the database.`));
    }
    return box;
  }

  function fields(pairs) {
    const dl = el('dl', { class: 'fields' });
    for (const [k, v] of pairs) {
      if (v === null || v === undefined || v === '') continue;
      dl.append(el('dt', {}, k), el('dd', {}, v));
    }
    return dl;
  }

  // The sign-in form, when the dashboard takes actions and this browser has
  // not signed in.
  function offerLogin(data, reload) {
    const form = document.getElementById('login');
    form.hidden = !(data.actions && !data.signed_in);
    form.onsubmit = async (e) => {
      e.preventDefault();
      const token = document.getElementById('token').value;
      const r = await getJson('/api/login', { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
      document.getElementById('token').value = '';
      if (!r.ok) {
        say(`Sign-in refused: ${r.body.error}`, true);
        return;
      }
      say('Signed in');
      reload();
    };
  }

  function actionButton(label, url, reload) {
    const b = el('button', { type: 'button', 'data-action': url.split('/').pop() }, label);
    b.addEventListener('click', async () => {
      b.disabled = true;
      const r = await getJson(url, { method: 'POST' });
      b.disabled = false;
      if (!r.ok) {
        say(`${label}: ${r.body.error}`, true);
        return;
      }
      if (r.body.how === 'key held') {
        say(`${label}: done; task ${r.body.new_task_id} holds the key already, nothing was added`);
      } else if (r.body.how === 'retried already') {
        say(`${label}: done already, as task ${r.body.new_task_id}`);
      } else if (r.body.new_task_id) {
        say(`${label}: done, as task ${r.body.new_task_id}`);
      } else {
        say(`${label}: done`);
      }
      reload(true);
    });
    return b;
  }

  async function showTask(id, keepMessage) {
    const r = await getJson(`/api/tasks/${id}`);
    content.replaceChildren();
    if (!r.ok) {
      say(r.body.error, true);
      return;
    }
    const t = r.body;
    document.title = `Drovane: task ${t.task_id}`;
    if (!keepMessage) say(`Task ${t.task_id}: ${t.state}`);
    const reload = (keep) => showTask(id, keep);
    offerLogin(t, reload);
    content.append(el('h2', {}, `Task ${t.task_id} `, el('span', { class: `badge task-state` }, t.state)));
    content.append(fields([
      ['Queue', t.queue ? queueLink(t.queue) : null],
      ['Created', t.created_at ? stamp(t.created_at) : null],
      ['Runs at', t.run_at ? stamp(t.run_at) : null],
      ['Completed', t.completed_at ? stamp(t.completed_at) : null],
      ['Priority', t.priority !== undefined ? String(t.priority) : null],
      ['Key', t.key],
      ['Attempts', String(t.attempts)],
      ['Node', t.node_id ? (t.hostname ? `${t.hostname} (node ${t.node_id})` : `node ${t.node_id}`) : null],
      ['Lease until', t.state === 'running' && t.lease_until ? stamp(t.lease_until) : null],
      ['Progress', t.progress ? JSON.stringify(t.progress) : null],
      ['Cancel', t.cancel_requested ? 'requested' : null],
      ['Retried as', t.retried_as ? taskLink(t.retried_as) : null],
      ['Waits for', idLinks(t.waits_for, 'waits-for')],
      ['Waited on by', idLinks(t.waited_on_by, 'waited-on-by')],
    ]));
    if (t.actions && t.signed_in) {
      const bar = el('div', { class: 'actions' });
      const base = `/api/tasks/${t.task_id}`;
      if (t.state === 'failed' || t.state === 'cancelled') bar.append(actionButton('Retry', `${base}/retry`, reload));
      if (t.state === 'scheduled') bar.append(actionButton('Run now', `${base}/run-now`, reload));
      if (['waiting', 'scheduled', 'running'].includes(t.state) && !t.cancel_requested) {
        bar.append(actionButton('Cancel', `${base}/cancel`, reload));
      }
      if (bar.childElementCount > 0) content.append(bar);
    }
    content.append(longValue('Input', t.input));
    content.append(longValue('Output', t.output));
    content.append(longValue('Log', t.log));
    const failures = el('section', { id: 'attempts' });
    const total = t.failures_total || 0;
    failures.append(el('h2', {}, total === 0 ? 'No failed runs' :
      total > t.failures.length ? `Failed runs: the newest ${t.failures.length} of ${total}` : `Failed runs: ${total}`));
    for (const f of t.failures) {
      const how = f.reason + (f.exit_status !== null && f.exit_status !== undefined ? ` (exit status ${f.exit_status})` : '');
      const item = el('article', { class: 'card', 'data-failure': String(f.id) },
        el('h3', {}, `Attempt ${f.attempt}: ${how}`),
        fields([
          ['Failed', stamp(f.failed_at)],
          ['Node', f.node_id ? (f.hostname ? `${f.hostname} (node ${f.node_id})` : `node ${f.node_id}`) : null],
        ]));
      item.append(longValue('Log', f.log.length === 0 ? null : f.log));
      if (f.output) {
        item.append(longValue(`Standard output, not taken as a result: ${f.output_error || ''}`, f.output));
      }
      failures.append(item);
    }
    content.append(failures);
  }

  async function showSearch(params, keepMessage) {
    const r = await getJson(`/api/tasks?${params}`);
    content.replaceChildren();
    if (!r.ok) {
      say(r.body.error, true);
      return;
    }
    const d = r.body;
    const queue = params.get('queue') || '';
    const text = params.get('q') || '';
    const state = params.get('state') || 'waiting';
    const what = text ? `Tasks with id or key "${text}"${queue ? ` in queue "${queue}"` : ''}` :
      `Tasks of queue "${queue}": ${state}`;
    if (!keepMessage) say(`${what}, page ${d.page}`);
    const reload = (keep) => showSearch(params, keep);
    offerLogin(d, reload);
    content.append(el('h2', {}, what));
    if (queue && !text && d.actions && d.signed_in) {
      const name = encodeURIComponent(queue);
      content.append(el('div', { class: 'actions' },
        actionButton('Pause queue', `/api/queues/${name}/pause`, reload),
        actionButton('Resume queue', `/api/queues/${name}/resume`, reload)));
    }
    if (d.tasks.length === 0) {
      content.append(el('p', { class: 'shown' }, 'No tasks found.'));
    } else {
      const body = el('tbody');
      for (const t of d.tasks) {
        body.append(el('tr', { 'data-task': String(t.task_id) },
          el('td', {}, taskLink(t.task_id)), el('td', {}, t.queue), el('td', {}, t.state), el('td', {}, stamp(t.at)),
          el('td', { class: 'num' }, String(t.attempts)), el('td', {}, t.key || ''), el('td', {}, t.detail)));
      }
      content.append(el('div', { class: 'scroll' }, el('table', { class: 'tasks' },
        el('thead', {}, el('tr', {}, el('th', {}, 'Task'), el('th', {}, 'Queue'), el('th', {}, 'State'),
          el('th', {}, 'When'), el('th', { class: 'num' }, 'Attempts'), el('th', {}, 'Key'), el('th', {}, 'Detail'))),
        body)));
    }
    const paging = el('nav', { class: 'paging' });
    const at = (page) => {
      const p = new URLSearchParams(params);
      p.set('page', String(page));
      return `/tasks?${p}`;
    };
    if (d.page > 1) paging.append(el('a', { href: at(d.page - 1), rel: 'prev' }, 'Newer'));
    if (d.more) paging.append(el('a', { href: at(d.page + 1), rel: 'next' }, 'Older'));
    content.append(paging);
  }

  // The search form shows what was searched.
  const params = new URLSearchParams(window.location.search);
  const form = document.querySelector('form.search');
  for (const name of ['q', 'queue', 'state']) {
    if (form.elements[name] && params.get(name)) form.elements[name].value = params.get(name);
  }
  const m = window.location.pathname.match(/^\/tasks\/(.+)$/);
  (m ? showTask(m[1]) : showSearch(params)).catch((e) => say(`Cannot read: ${e}`, true));
})();
