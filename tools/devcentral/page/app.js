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

  async function api(method, path, body) {
    const init = {method, headers: {}};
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
      let job = await api('POST', `${queue}?wait=${jobWaitMs}`, fields);
      const giveUp = Date.now() + jobLimitMs;
      while (job.state !== 'done') {
        if (Date.now() > giveUp) {
          throw new Failure(
              'O computador não respondeu. Confira se o conector está em execução.');
        }
        job = await api(
            'GET', `/api/jobs/${encodeURIComponent(job.id)}?wait=${jobWaitMs}`);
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
  }

  function selectComputer(id) {
    const changed = id !== state.computerId;
    state.computerId = id;
    if (changed) {
      state.sessions = [];
      state.sessionId = null;
      renderSessions();
      $('conversation').hidden = true;
      $('agent-result').hidden = true;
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
    const select = $('new-model');
    select.replaceChildren(el(
        'option', {value: '', text: 'Automático (modelo gratuito preferido)'}));
  }

  async function loadModels() {
    const models = await runJob({work: 'models'});
    resetModels();
    const select = $('new-model');
    for (const m of Array.isArray(models) ? models : []) {
      select.append(el('option', {
        value: JSON.stringify({id: m.id, providerID: m.providerID}),
        text: `${m.name || m.id} (${m.providerID})`,
      }));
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

  async function sendAgentJob() {
    let work = $('agent-work').value.trim();
    if (!work.startsWith('agent-')) work = `agent-${work}`;
    const job = {
      work,
      text: $('agent-text').value,
      sid: $('agent-sid').value.trim(),
      key: $('agent-key').value.trim(),
      target: $('agent-target').value.trim(),
    };
    const out = $('agent-result');
    out.hidden = true;
    const data = await runJob(job);
    out.textContent =
        typeof data === 'string' ? data : JSON.stringify(data, null, 2);
    out.hidden = false;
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
  $('agent-send').addEventListener('click', action(sendAgentJob));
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
