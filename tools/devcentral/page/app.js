// The phone simulator: plays the Nuvra phone app against the local central's
// app API. Jobs go to the chosen computer through the central and their
// results come back by long polls; every text from outside is put on the
// page as text, never as markup.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // How long a job may take in all before the page gives up on it; each
  // long poll asks the central to wait at most jobWaitMs.
  const jobLimitMs = 60000;
  const jobWaitMs = 20000;
  const computersEveryMs = 5000;

  const state = {
    computers: [],
    computerId: null,
    sessions: [],
    tasks: [],
    taskId: null,
    sessionId: null,
    busy: 0,
  };

  // An answer that is not a success: the message to show and, when it
  // came from the computer or the central, its HTTP status.
  class Failure extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // The app token, given in the address's fragment by the central when it
  // started ("#t=..."); kept in memory only and sent on every API call.
  const token = new URLSearchParams(location.hash.slice(1)).get('t') || '';

  async function api(method, path, body) {
    const init = {method, headers: {'Authorization': `Bearer ${token}`}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new Failure('Sem conexão com a central local.');
    }
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const text = data && typeof data.error === 'string' ?
          data.error :
          'A central local recusou o pedido.';
      throw new Failure(text, res.status);
    }
    return data;
  }

  // Queues a job for the chosen computer and waits for its result. Answers
  // the job's data when its status is 200; otherwise fails with the
  // computer's message ({"error": ...}) and status.
  async function runJob(fields) {
    const computer = state.computerId;
    if (!computer) throw new Failure('Escolha um computador.');
    busy(1);
    try {
      const queue = `/api/computers/${encodeURIComponent(computer)}/jobs`;
      const queued = Date.now();
      let job = await api('POST', `${queue}?wait=${jobWaitMs}`, fields);
      const giveUp = queued + jobLimitMs;
      while (job.state !== 'done') {
        // A connector that runs takes a job within seconds; one that was
        // not taken within a long poll's wait never will be.
        if (job.state === 'queued' && Date.now() - queued >= jobWaitMs) {
          throw new Failure(
              'O computador não recebeu o pedido. Confira se o conector está em execução nele.');
        }
        if (Date.now() > giveUp) {
          throw new Failure(
              'O computador não respondeu. Confira se o conector está em execução.');
        }
        const asked = Date.now();
        job = await api(
            'GET', `/api/jobs/${encodeURIComponent(job.id)}?wait=${jobWaitMs}`);
        // The central answers at once when its long polls are all taken.
        const early = 1000 - (Date.now() - asked);
        if (job.state !== 'done' && early > 0) {
          await new Promise((resolve) => setTimeout(resolve, early));
        }
      }
      if (computer !== state.computerId) {
        throw new Failure(
            'Outro computador foi escolhido; a resposta do anterior foi ignorada.');
      }
      if (job.status !== 200) {
        const text = job.data && typeof job.data.error === 'string' ?
            job.data.error :
            'O computador recusou o pedido.';
        throw new Failure(text, job.status);
      }
      return job.data;
    } finally {
      busy(-1);
    }
  }

  function busy(delta) {
    state.busy += delta;
    $('busy').hidden = state.busy === 0;
  }

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'class')
        node.className = v;
      else if (k === 'text')
        node.textContent = v;
      else if (k.startsWith('data-'))
        node.setAttribute(k, v);
      else
        node[k] = v;
    }
    for (const c of children) node.append(c);
    return node;
  }

  function show(target, text, status, isError) {
    target.replaceChildren(document.createTextNode(text));
    if (status) {
      target.append(
          el('span', {class: 'status-code', text: `código ${status}`}));
    }
    target.classList.toggle('error', !!isError);
    target.hidden = false;
  }

  function notify(text) {
    show($('message'), text, null, false);
  }
  function complain(e) {
    if (e instanceof Failure)
      show($('message'), e.message, e.status, true);
    else
      show($('message'), 'Algo deu errado no simulador.', null, true);
  }
  function clearMessage() {
    $('message').hidden = true;
  }

  // Runs an action from a button; its failure is shown, never thrown.
  function action(fn) {
    return async (event) => {
      if (event) event.preventDefault();
      clearMessage();
      try {
        await fn();
      } catch (e) {
        complain(e);
      }
    };
  }

  function ago(ms) {
    if (ms === null || ms === undefined) return 'nunca';
    const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 60) return `há ${s} s`;
    const m = Math.round(s / 60);
    if (m < 60) return `há ${m} min`;
    return new Date(ms).toLocaleString('pt-BR');
  }

  // --- Pairing ---------------------------------------------------------------

  async function pair() {
    const code = $('pair-code').value.trim().toUpperCase();
    const name = $('pair-name').value.trim();
    const body = {code};
    if (name) body.name = name;
    try {
      const computer = await api('POST', '/api/pair', body);
      show(
          $('pair-message'), `Computador "${computer.name}" pareado.`, null,
          false);
      $('pair-code').value = '';
      $('pair-name').value = '';
      await loadComputers();
      selectComputer(computer.id);
    } catch (e) {
      if (e instanceof Failure)
        show($('pair-message'), e.message, e.status, true);
      else
        throw e;
    }
  }

  // --- Computers -------------------------------------------------------------

  async function loadComputers() {
    const answer = await api('GET', '/api/computers');
    state.computers = answer.computers || [];
    renderComputers();
    if (state.computerId && !currentComputer())
      closeComputer();
    else if (state.computerId)
      renderComputerHead();
  }

  function currentComputer() {
    return state.computers.find((c) => c.id === state.computerId) || null;
  }

  function renderComputers() {
    const list = $('computers');
    list.replaceChildren();
    $('computers-empty').hidden = state.computers.length > 0;
    for (const c of state.computers) {
      const status = el('span', {
        id: `computer-${c.id}-status`,
        class: `badge ${c.online ? 'online' : 'offline'}`,
        text: c.online ? 'online' : 'offline',
      });
      const open = el('button', {
        id: `computer-${c.id}-open`,
        type: 'button',
        class: 'secondary',
        text: 'Abrir',
      });
      open.addEventListener('click', () => selectComputer(c.id));
      const info =
          el('div', {}, el('div', {class: 'name', text: c.name}), el('div', {
               class: 'details',
               text: `${c.platform} · último sinal ${ago(c.lastHeartbeat)}`
             }));
      const item =
          el('li', {
            id: `computer-${c.id}`,
            'data-computer-id': c.id,
            class: c.id === state.computerId ? 'selected' : '',
          },
             info, status, open);
      list.append(item);
    }
  }

  function renderComputerHead() {
    const c = currentComputer();
    if (!c) return;
    $('computer-name').textContent = c.name;
    const status = $('computer-status');
    status.textContent = c.online ? 'online' : 'offline';
    status.className = `badge ${c.online ? 'online' : 'offline'}`;
    const flags = $('computer-flags');
    flags.replaceChildren();
    for (const [key, label] of [
             ['opencode', 'OpenCode'], ['workspace', 'Projeto'],
             ['persistentAgent', 'Agente persistente'],
             ['build', 'Construir']]) {
      flags.append(el('li', {
        id: `flag-${key}`,
        class: c[key] ? 'on' : '',
        text: `${label}: ${c[key] ? 'sim' : 'não'}`,
      }));
    }
    $('agent-panel').hidden = !c.persistentAgent;
    // The build mode only where the computer allows it.
    $('task-agent').querySelector('option[value="build"]').disabled = !c.build;
  }

  function selectComputer(id) {
    const changed = id !== state.computerId;
    state.computerId = id;
    if (changed) {
      state.sessions = [];
      state.sessionId = null;
      renderSessions();
      $('conversation').hidden = true;
      resetTasks();
      resetModels();
    }
    renderComputers();
    renderComputerHead();
    $('computer-panel').hidden = false;
  }

  function closeComputer() {
    state.computerId = null;
    state.sessionId = null;
    $('computer-panel').hidden = true;
    renderComputers();
  }

  async function revoke() {
    const c = currentComputer();
    if (!c) return;
    if (!window.confirm(`Revogar o acesso de "${
            c.name}"? O conector desse computador vai parar e precisará ser pareado de novo.`)) {
      return;
    }
    await api('POST', `/api/computers/${encodeURIComponent(c.id)}/revoke`, {});
    closeComputer();
    notify(`Acesso de "${c.name}" revogado.`);
    await loadComputers();
  }

  // --- Conversations ---------------------------------------------------------

  async function listSessions() {
    const sessions = await runJob({work: 'list'});
    state.sessions = Array.isArray(sessions) ? sessions : [];
    renderSessions();
  }

  function renderSessions() {
    const list = $('sessions');
    list.replaceChildren();
    $('sessions-empty').hidden =
        !(state.computerId && state.sessions.length === 0);
    for (const s of state.sessions) {
      const open = el('button', {
        id: `session-${s.id}-open`,
        type: 'button',
        class: 'secondary',
        text: 'Abrir',
      });
      open.addEventListener('click', action(() => openSession(s.id)));
      const info =
          el('div', {},
             el('div', {class: 'name', text: s.title || '(sem título)'}),
             el('div', {class: 'details', text: `modo ${s.agent || '?'}`}));
      const mark = el('span', {
        class: `badge ${s.writable ? 'writable' : 'readonly'}`,
        text: s.writable ? 'editável' : 'somente leitura',
      });
      list.append(
          el('li', {
            id: `session-${s.id}`,
            'data-session-id': s.id,
            'data-writable': String(!!s.writable),
            class: s.id === state.sessionId ? 'selected' : '',
          },
             info, mark, open));
    }
  }

  function currentSession() {
    return state.sessions.find((s) => s.id === state.sessionId) || null;
  }

  async function openSession(id) {
    state.sessionId = id;
    renderSessions();
    const s = currentSession();
    $('conversation-title').textContent = (s && s.title) || '(sem título)';
    const mode = $('conversation-mode');
    mode.textContent =
        s ? `${s.agent} · ${s.writable ? 'editável' : 'somente leitura'}` : '';
    mode.className = `badge ${s && s.writable ? 'writable' : 'readonly'}`;
    $('transcript').replaceChildren();
    $('conversation').hidden = false;
    await loadTranscript();
  }

  async function loadTranscript() {
    if (!state.sessionId) return [];
    const rows = await runJob({work: 'messages', sid: state.sessionId});
    renderTranscript(Array.isArray(rows) ? rows : []);
    return Array.isArray(rows) ? rows : [];
  }

  const typeNames = {user: 'Você', assistant: 'OpenCode', idle: 'Parado'};

  function renderTranscript(rows) {
    const list = $('transcript');
    list.replaceChildren();
    $('transcript-empty').hidden = rows.length > 0;
    for (const r of rows) {
      const meta = [typeNames[r.type] || r.type];
      if (r.agent) meta.push(r.agent);
      if (r.model) meta.push(`${r.model.providerID}/${r.model.id}`);
      if (typeof r.durationMs === 'number')
        meta.push(`${(r.durationMs / 1000).toFixed(1)} s`);
      if (r.outcome && r.outcome !== 'completed') meta.push(r.outcome);
      if (r.type === 'assistant' && !r.outcome) meta.push('respondendo…');
      list.append(
          el('li', {'data-type': r.type, 'data-id': r.id, class: 'row'},
             el('div', {class: 'meta', text: meta.join(' · ')}),
             el('div', {class: 'text', text: r.text})));
    }
  }

  // The reply may still be running; look again a few times.
  async function followReply() {
    for (let i = 0; i < 15; i++) {
      const rows = await loadTranscript();
      const last = rows[rows.length - 1];
      if (!last || last.type !== 'assistant' || last.outcome) return;
      await new Promise((done) => setTimeout(done, 2000));
    }
  }

  async function sendPrompt() {
    if (!state.sessionId) throw new Failure('Abra uma conversa primeiro.');
    const text = $('prompt-text').value;
    await runJob({work: 'prompt', sid: state.sessionId, text});
    $('prompt-text').value = '';
    await followReply();
  }

  async function interrupt() {
    if (!state.sessionId) throw new Failure('Abra uma conversa primeiro.');
    await runJob({work: 'interrupt', sid: state.sessionId});
    notify('Conversa interrompida.');
    await loadTranscript();
  }

  function resetModels() {
    $('new-model').replaceChildren(el(
        'option', {value: '', text: 'Automático (modelo gratuito preferido)'}));
    $('task-model').replaceChildren(
        el('option', {value: '', text: 'o padrão do computador'}));
  }

  // The free models, for new conversations and for the agent's tasks.
  async function loadModels() {
    const models = await runJob({work: 'models'});
    resetModels();
    const select = $('new-model');
    for (const m of Array.isArray(models) ? models : []) {
      for (const target of [select, $('task-model')]) {
        target.append(el('option', {
          value: JSON.stringify({id: m.id, providerID: m.providerID}),
          text: `${m.name || m.id} (${m.providerID})`,
        }));
      }
    }
    notify(
        `${select.options.length - 1} modelo(s) gratuito(s) disponível(is).`);
  }

  async function createSession() {
    const agent = $('new-agent').value;
    const chosen = $('new-model').value;
    const job = {
      work: 'create',
      agent,
      model: chosen ? JSON.parse(chosen) : null
    };
    const session = await runJob(job);
    state.sessions =
        [session, ...state.sessions.filter((s) => s.id !== session.id)];
    notify('Conversa criada.');
    await openSession(session.id);
  }

  // --- Agent host
  // -------------------------------------------------------------

  const taskStates = {
    queued: 'na fila',
    running: 'em execução',
    done: 'concluída',
    failed: 'falhou',
    cancelled: 'cancelada',
    interrupted: 'interrompida',
  };
  const taskActive = (t) => t.state === 'queued' || t.state === 'running';
  const tasksEveryMs = 2000;
  let tasksTimer = null;

  function resetTasks() {
    state.tasks = [];
    state.taskId = null;
    clearTimeout(tasksTimer);
    tasksTimer = null;
    renderTasks();
    $('task-view').hidden = true;
  }

  function renderTasks() {
    const list = $('tasks');
    list.replaceChildren();
    for (const t of state.tasks) {
      const badge = el('span', {
        id: `task-${t.id}-state`,
        class: `badge task-${t.state}`,
        text: taskStates[t.state] || t.state,
      });
      const item = el(
          'li', {
            id: `task-${t.id}`,
            class: t.id === state.taskId ? 'selected' : '',
            'data-task-id': t.id,
            'data-state': t.state,
          },
          el('div', {class: 'title', text: t.title || '(sem título)'}), badge,
          el('div', {class: 'details', text: `modo ${t.agent || '?'}`}));
      item.addEventListener('click', action(() => openTask(t.id)));
      list.append(item);
    }
    $('tasks-empty').hidden = state.tasks.length > 0;
  }

  // The computer's tasks; while one is queued or running, read again
  // every few seconds (and the open task with them) until none is.
  async function loadTasks() {
    const computer = state.computerId;
    const tasks = await runJob({work: 'agent-tasks'});
    if (computer !== state.computerId) return;
    state.tasks = Array.isArray(tasks) ? tasks : [];
    renderTasks();
    if (state.taskId) await openTask(state.taskId);
    clearTimeout(tasksTimer);
    tasksTimer = null;
    if (state.tasks.some(taskActive)) {
      tasksTimer = setTimeout(async () => {
        tasksTimer = null;
        if (computer !== state.computerId) return;
        try {
          await loadTasks();
        } catch (e) {
          complain(e);
        }
      }, tasksEveryMs);
    }
  }

  async function openTask(id) {
    const task = await runJob({work: 'agent-task', target: id});
    state.taskId = id;
    for (const li of $('tasks').children) {
      li.classList.toggle('selected', li.dataset.taskId === id);
    }
    $('task-title').textContent = task.title || '(sem título)';
    const badge = $('task-state');
    badge.textContent = taskStates[task.state] || task.state;
    badge.className = `badge task-${task.state}`;
    badge.dataset.state = task.state;
    $('task-reason').textContent = task.reason || '';
    $('task-reason').hidden = !task.reason;
    $('task-output').textContent = task.output ||
        (taskActive(task) ? 'Ainda sem saída.' : 'Sem saída.');
    $('task-cancel').hidden = !taskActive(task);
    $('task-view').hidden = false;
  }

  async function cancelTask() {
    if (!state.taskId) return;
    await runJob({work: 'agent-cancel', target: state.taskId});
    notify('Tarefa cancelada.');
    await loadTasks();
  }

  async function startTask() {
    const text = $('task-text').value;
    if (!text.trim()) throw new Failure('Escreva o que o agente deve fazer.');
    const chosen = $('task-model').value;
    const when = $('task-after').value;
    const job = {
      work: 'agent-run',
      text,
      agent: $('task-agent').value,
      model: chosen ? JSON.parse(chosen) : null,
      // The same key when the page sends the same task again: the agent
      // host then answers the task it already has.
      key: `page-${Date.now()}-${Math.random().toString(16).slice(2)}`,
    };
    if (when) job.after = Math.floor(new Date(when).getTime() / 1000);
    const task = await runJob(job);
    $('task-text').value = '';
    notify('Tarefa iniciada.');
    state.taskId = task.id;
    await loadTasks();
  }

  // --- Start
  // ------------------------------------------------------------------

  $('message').addEventListener('click', clearMessage);
  $('pair-form').addEventListener('submit', action(pair));
  $('sessions-refresh').addEventListener('click', action(listSessions));
  $('models-refresh').addEventListener('click', action(loadModels));
  $('create-session').addEventListener('click', action(createSession));
  $('transcript-refresh').addEventListener('click', action(loadTranscript));
  $('prompt-send').addEventListener('click', action(sendPrompt));
  $('interrupt').addEventListener('click', action(interrupt));
  $('tasks-refresh').addEventListener('click', action(loadTasks));
  $('task-start').addEventListener('click', action(startTask));
  $('task-cancel').addEventListener('click', action(cancelTask));
  $('revoke').addEventListener('click', action(revoke));

  // The list follows the computers' heartbeats; a failure is shown without
  // clearing what an action showed.
  const refresh = async () => {
    try {
      await loadComputers();
    } catch (e) {
      complain(e);
    }
  };
  refresh();
  setInterval(refresh, computersEveryMs);
})();
