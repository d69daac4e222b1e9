// The phone simulator: plays the Nuvra phone app against the local central's
// app API. Jobs go to the chosen computer through the central and their
// results come back by long polls; every text from outside is put on the
// page as text, never as markup.
//
// Screens, one at a time, as in the phone app: Computadores -> Computador
// -> Conversa, and Computador -> Tarefas. Each screen loads what it shows
// when it is entered ("Carregando…" until then), and the browser's back
// button walks them back.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // How long a job may take in all before the page stops waiting for it;
  // each long poll asks the central to wait at most jobWaitMs. A job that
  // the computer did not take within takeWithinMs is withdrawn by the
  // central: it is then never handed out, so a request that the page gave
  // up on never runs later.
  const jobLimitMs = 60000;
  const jobWaitMs = 20000;
  const takeWithinMs = 20000;
  const computersEveryMs = 5000;
  // Right after pairing, until the computer's first heartbeat arrives.
  const firstBeatEveryMs = 500;
  const firstBeatTries = 120;
  const successShownMs = 4000;
  // The longest prompt or task text, in characters as the connector counts
  // them (Unicode code points).
  const textLimit = 16000;
  // A transcript row longer than this (characters or lines) is folded.
  const foldChars = 700;
  const foldLines = 12;
  const configureHint =
      'Para ativar, execute no computador "nuvra-connector -configurar" e responda Sim a "Ativar Construir neste PC?".';

  const state = {
    computers: [],
    computersLoaded: false,
    computerId: null,
    sessions: [],
    sessionsFor: null,  // the computer whose conversations state.sessions are
    sessionId: null,
    tasks: [],
    taskId: null,
    modelsFor: null,
    screen: 'computers',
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
  // started ("#t=..."); kept in memory only and sent on every API call. A
  // new address pasted into the open tab changes only the fragment: read it
  // again then.
  const readToken = () =>
      new URLSearchParams(location.hash.slice(1)).get('t') || '';
  let token = readToken();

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
      const giveUp = Date.now() + jobLimitMs;
      let job = await api(
          'POST', `${queue}?wait=${jobWaitMs}&withdraw=${takeWithinMs}`,
          fields);
      while (job.state !== 'done') {
        if (job.state === 'withdrawn') {
          throw new Failure(
              `O computador não recebeu o pedido em ${
                  takeWithinMs /
                  1000} s, e ele foi cancelado: não será executado. Confira se o conector está em execução no computador e tente de novo.`);
        }
        if (Date.now() > giveUp) {
          throw new Failure(
              'O computador recebeu o pedido e ainda não respondeu. Ele pode concluí-lo mais tarde: confira antes de pedir de novo.');
        }
        const asked = Date.now();
        job = await api(
            'GET', `/api/jobs/${encodeURIComponent(job.id)}?wait=${jobWaitMs}`);
        // The central answers at once when its long polls are all taken.
        const early = 1000 - (Date.now() - asked);
        if (job.state !== 'done' && job.state !== 'withdrawn' && early > 0) {
          await new Promise((resolve) => setTimeout(resolve, early));
        }
      }
      if (computer !== state.computerId) {
        throw new Failure(
            'Outro computador foi escolhido; a resposta do anterior foi ignorada.');
      }
      if (job.status !== 200) {
        let text = job.data && typeof job.data.error === 'string' ?
            job.data.error :
            'O computador recusou o pedido.';
        if (job.status === 403 && fields.agent === 'build') {
          text = `${text} ${configureHint}`;
        }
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

  // A message, and under it, folded away, the HTTP status it came with.
  function show(target, text, status, isError) {
    target.replaceChildren(document.createTextNode(text));
    if (status) {
      target.append(
          el('details', {class: 'status-code'},
             el('summary', {text: 'Detalhes'}),
             document.createTextNode(`Resposta HTTP ${status}.`)));
    }
    target.classList.toggle('error', !!isError);
    target.hidden = false;
  }

  let messageTimer = null;
  // A success goes away by itself; an error stays until tapped or until
  // the next action.
  function notify(text) {
    show($('message'), text, null, false);
    clearTimeout(messageTimer);
    messageTimer = setTimeout(clearMessage, successShownMs);
  }
  function complain(e) {
    clearTimeout(messageTimer);
    if (e instanceof Failure)
      show($('message'), e.message, e.status, true);
    else
      show($('message'), 'Algo deu errado no simulador.', null, true);
  }
  function clearMessage() {
    clearTimeout(messageTimer);
    $('message').hidden = true;
  }

  // Runs an action from a button; its failure is shown, never thrown.
  function action(fn) {
    return async (event) => {
      if (event) event.preventDefault();
      clearMessage();
      try {
        await fn(event);
      } catch (e) {
        complain(e);
      }
    };
  }

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const number = (n) => n.toLocaleString('pt-BR');

  function ago(ms) {
    if (ms === null || ms === undefined) return 'nunca';
    const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (s < 60) return `há ${s} s`;
    const m = Math.round(s / 60);
    if (m < 60) return `há ${m} min`;
    return new Date(ms).toLocaleString('pt-BR');
  }

  // --- Texts sent to the computer ---------------------------------------------

  // White space as the connector sees it (Unicode White_Space).
  const onlySpace =
      /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

  // Characters as the connector counts them: code points.
  function characters(text) {
    let n = 0;
    for (const _ of text) n++;
    return n;
  }

  // Why the text cannot be sent, or null when it can.
  function textProblem(text, what) {
    if (text.length === 0) return `Escreva ${what} antes de enviar.`;
    if (onlySpace.test(text)) {
      return `${
          what.charAt(0).toUpperCase() +
          what.slice(1)} só tem espaços. Escreva algo antes de enviar.`;
    }
    const n = characters(text);
    if (n > textLimit) {
      return `${what.charAt(0).toUpperCase() + what.slice(1)} tem ${
          number(n)} caracteres; o limite é ${number(textLimit)}. Encurte em ${
          number(n - textLimit)}.`;
    }
    return null;
  }

  function count(input, counter) {
    const n = characters(input.value);
    counter.textContent = `${number(n)} / ${number(textLimit)}`;
    counter.classList.toggle('over', n > textLimit);
  }

  function fieldError(target, text) {
    target.textContent = text || '';
    target.hidden = !text;
  }

  // --- Screens ----------------------------------------------------------------

  const parents = {computers: null, computer: 'computers',
                   conversation: 'computer', tasks: 'computer'};
  const enterHandlers = {};

  function display(screen) {
    state.screen = screen;
    for (const s of document.querySelectorAll('.screen')) {
      s.hidden = s.dataset.screen !== screen;
    }
    window.scrollTo(0, 0);
  }

  // Opens a screen, as a new step of the browser's history.
  function go(screen, ids) {
    Object.assign(state, ids || {});
    const depth = (history.state && history.state.depth) || 0;
    history.pushState(
        {screen, computerId: state.computerId, sessionId: state.sessionId,
         depth: depth + 1},
        '');
    enter(screen);
  }

  // The page's back button: the browser's back when this page opened the
  // screen, else straight to the parent.
  function back() {
    if (history.state && history.state.depth > 0) {
      history.back();
      return;
    }
    const parent = parents[state.screen] || 'computers';
    history.replaceState(
        {screen: parent, computerId: state.computerId, sessionId: null,
         depth: 0},
        '');
    enter(parent);
  }

  function enter(screen) {
    clearMessage();
    if (screen !== 'computers' && !currentComputer()) screen = 'computers';
    display(screen);
    const run = enterHandlers[screen];
    if (run) {
      run().catch(complain);
    }
  }

  window.addEventListener('popstate', (event) => {
    const s = event.state || {screen: 'computers'};
    state.computerId = s.computerId || state.computerId;
    state.sessionId = s.sessionId || null;
    enter(s.screen || 'computers');
  });

  window.addEventListener('hashchange', () => {
    const fresh = readToken();
    if (fresh === token) return;
    token = fresh;
    clearMessage();
    refresh();
  });

  // --- Pairing ---------------------------------------------------------------

  async function pair() {
    const code = $('pair-code').value.trim().toUpperCase();
    const name = $('pair-name').value.trim();
    const body = {code};
    if (name) body.name = name;
    $('pair-message').hidden = true;
    let computer;
    try {
      computer = await api('POST', '/api/pair', body);
    } catch (e) {
      if (e instanceof Failure) {
        show($('pair-message'), e.message, e.status, true);
        return;
      }
      throw e;
    }
    $('pair-code').value = '';
    $('pair-name').value = '';
    await loadComputers();
    go('computer', {computerId: computer.id, sessionId: null});
    notify(`Computador "${computer.name}" pareado.`);
    watchFirstBeat(computer.id);
  }

  // The connector says it is online as soon as the code is confirmed; its
  // first heartbeat follows within a moment. Until then the computer reads
  // "conectando…", and the list is read often.
  async function watchFirstBeat(id) {
    for (let i = 0; i < firstBeatTries; i++) {
      const c = state.computers.find((x) => x.id === id);
      if (!c || c.lastHeartbeat !== null && c.lastHeartbeat !== undefined) {
        return;
      }
      await wait(firstBeatEveryMs);
      try {
        await loadComputers();
      } catch (e) {
        return;
      }
    }
  }

  // --- Computers -------------------------------------------------------------

  function presence(c) {
    if (c.online) return {key: 'online', text: 'online'};
    if (c.lastHeartbeat === null || c.lastHeartbeat === undefined)
      return {key: 'waiting', text: 'conectando…'};
    return {key: 'offline', text: 'offline'};
  }

  async function loadComputers() {
    const answer = await api('GET', '/api/computers');
    const had = state.computers.length;
    const before = currentComputer();
    state.computers = answer.computers || [];
    const first = !state.computersLoaded;
    state.computersLoaded = true;
    // The pairing card folds away once there is a computer.
    if (first || (had === 0) !== (state.computers.length === 0)) {
      $('pair-section').open = state.computers.length === 0;
    }
    renderComputers();
    const now = currentComputer();
    if (state.computerId && !now && state.screen !== 'computers') {
      history.replaceState(
          {screen: 'computers', computerId: null, sessionId: null, depth: 0},
          '');
      state.computerId = null;
      enter('computers');
      return;
    }
    if (now) {
      renderComputerHead();
      // Its first heartbeat, or its return: the conversations come now.
      if (before && !before.online && now.online &&
          state.screen === 'computer') {
        loadSessions().catch(complain);
      }
    }
  }

  function currentComputer() {
    return state.computers.find((c) => c.id === state.computerId) || null;
  }

  function renderComputers() {
    const list = $('computers');
    list.replaceChildren();
    $('computers-loading').hidden = state.computersLoaded;
    $('computers-empty').hidden =
        !state.computersLoaded || state.computers.length > 0;
    for (const c of state.computers) {
      const p = presence(c);
      const status = el('span', {
        id: `computer-${c.id}-status`,
        class: `badge ${p.key}`,
        text: p.text,
      });
      const info = el(
          'div', {class: 'info'}, el('div', {class: 'name', text: c.name}),
          el('div', {
            class: 'details',
            text: c.lastHeartbeat ?
                `${c.platform} · último sinal ${ago(c.lastHeartbeat)}` :
                `${c.platform} · aguardando o primeiro sinal`,
          }));
      const item = el(
          'li', {
            id: `computer-${c.id}`,
            'data-computer-id': c.id,
            class: c.id === state.computerId ? 'selected' : '',
            tabIndex: 0,
          },
          info, status);
      item.addEventListener(
          'click', () => go('computer', {computerId: c.id, sessionId: null}));
      list.append(item);
    }
  }

  function renderComputerHead() {
    const c = currentComputer();
    if (!c) return;
    $('computer-name').textContent = c.name;
    const p = presence(c);
    const status = $('computer-status');
    status.textContent = p.text;
    status.className = `badge ${p.key}`;
    const flags = $('computer-flags');
    flags.replaceChildren();
    // The flags come with the heartbeats; before the first, nothing is known.
    if (p.key !== 'waiting') {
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
    }
    $('open-tasks').hidden = !c.persistentAgent;
    // Construir only where the computer allows it, and how to allow it.
    for (const [select, hint] of [['new-agent', 'new-build-off'],
                                  ['task-agent', 'task-build-off']]) {
      const option = $(select).querySelector('option[value="build"]');
      const off = p.key !== 'waiting' && !c.build;
      option.disabled = !c.build;
      option.hidden = !c.build;
      if (!c.build && $(select).value === 'build') $(select).value = 'plan';
      $(hint).textContent =
          off ? `Construir está desligado neste computador. ${configureHint}` : '';
      $(hint).hidden = !off;
    }
    if (state.screen === 'computer') renderSessions();
  }

  enterHandlers.computers = async () => {
    state.sessionId = null;
    renderComputers();
    if (!state.computersLoaded) await loadComputers();
  };

  enterHandlers.computer = async () => {
    state.sessionId = null;
    if (state.sessionsFor !== state.computerId) {
      state.sessions = [];
      state.sessionsFor = null;
      state.tasks = [];
      state.taskId = null;
      resetModels();
      $('new-session').open = false;
    }
    renderComputers();
    renderComputerHead();
    await loadSessions();
  };

  async function revoke() {
    const c = currentComputer();
    if (!c) return;
    if (!window.confirm(`Revogar o acesso de "${
            c.name}"? O conector desse computador vai parar e precisará ser pareado de novo.`)) {
      return;
    }
    await api('POST', `/api/computers/${encodeURIComponent(c.id)}/revoke`, {});
    state.computerId = null;
    state.sessionsFor = null;
    history.replaceState(
        {screen: 'computers', computerId: null, sessionId: null, depth: 0},
        '');
    enter('computers');
    await loadComputers();
    notify(`Acesso de "${c.name}" revogado.`);
  }

  // --- Conversations ---------------------------------------------------------

  let sessionsLoading = false;
  // The last reading failed (its reason is in the message): say so rather
  // than "Carregando…" for ever.
  let sessionsFailed = false;

  // The conversations of the computer's project. One that is not online yet
  // is waited for (its first heartbeat) rather than shown empty.
  async function loadSessions() {
    const c = currentComputer();
    if (!c || sessionsLoading) return;
    if (!c.online) {
      renderSessions();
      return;
    }
    sessionsLoading = true;
    sessionsFailed = false;
    renderSessions();
    try {
      const computer = state.computerId;
      let sessions;
      try {
        sessions = await runJob({work: 'list'});
      } catch (e) {
        sessionsFailed = computer === state.computerId;
        throw e;
      }
      if (computer !== state.computerId) return;
      state.sessions = Array.isArray(sessions) ? sessions : [];
      state.sessionsFor = computer;
    } finally {
      sessionsLoading = false;
      renderSessions();
    }
  }

  function renderSessions() {
    const c = currentComputer();
    const list = $('sessions');
    list.replaceChildren();
    const known = state.sessionsFor === state.computerId;
    const loading = $('sessions-loading');
    const empty = $('sessions-empty');
    loading.hidden = true;
    empty.hidden = true;
    if (!known) {
      if (c && presence(c).key === 'waiting') {
        loading.textContent = 'Aguardando o primeiro sinal do computador…';
        loading.hidden = false;
      } else if (c && !c.online) {
        empty.textContent =
            'O computador está offline. Abra o conector nele para ver as conversas.';
        empty.hidden = false;
      } else if (sessionsFailed && !sessionsLoading) {
        empty.textContent =
            'Não foi possível ler as conversas. Toque em Atualizar para tentar de novo.';
        empty.hidden = false;
      } else {
        loading.textContent = 'Carregando…';
        loading.hidden = false;
      }
      return;
    }
    if (state.sessions.length === 0) {
      empty.textContent = 'Nenhuma conversa neste projeto.';
      empty.hidden = false;
    }
    for (const s of state.sessions) {
      const info =
          el('div', {class: 'info'},
             el('div', {class: 'name', text: s.title || '(sem título)'}),
             el('div', {class: 'details', text: `modo ${s.agent || '?'}`}));
      const mark = el('span', {
        class: `badge ${s.writable ? 'writable' : 'readonly'}`,
        text: s.writable ? 'editável' : 'somente leitura',
      });
      const item = el(
          'li', {
            id: `session-${s.id}`,
            'data-session-id': s.id,
            'data-writable': String(!!s.writable),
            tabIndex: 0,
          },
          info, mark);
      item.addEventListener(
          'click', () => go('conversation', {sessionId: s.id}));
      list.append(item);
    }
  }

  function currentSession() {
    return state.sessions.find((s) => s.id === state.sessionId) || null;
  }

  enterHandlers.conversation = async () => {
    const s = currentSession();
    if (!s) {
      enter('computer');
      return;
    }
    $('conversation-title').textContent = s.title || '(sem título)';
    const mode = $('conversation-mode');
    mode.textContent =
        `${s.agent} · ${s.writable ? 'editável' : 'somente leitura'}`;
    mode.className = `badge ${s.writable ? 'writable' : 'readonly'}`;
    // A conversation made in OpenCode itself is read-only here: no box.
    $('composer').hidden = !s.writable;
    $('readonly-note').hidden = !!s.writable;
    fieldError($('prompt-error'), '');
    count($('prompt-text'), $('prompt-count'));
    $('transcript').replaceChildren();
    $('transcript-empty').hidden = true;
    $('replying').hidden = true;
    $('interrupt').hidden = true;
    $('transcript-loading').hidden = false;
    try {
      await loadTranscript();
    } finally {
      $('transcript-loading').hidden = true;
    }
  };

  async function loadTranscript() {
    const sid = state.sessionId;
    if (!sid) return [];
    const rows = await runJob({work: 'messages', sid});
    const list = Array.isArray(rows) ? rows : [];
    if (sid === state.sessionId && state.screen === 'conversation') {
      renderTranscript(list);
    }
    return list;
  }

  const typeNames = {user: 'Você', assistant: 'OpenCode', idle: 'Parado'};
  const outcomeNames = {interrupted: 'interrompida', error: 'com erro'};

  // A row without text (a step that only ran tools, a reply stopped before
  // it wrote anything) is left out.
  const shown = (r) => typeof r.text === 'string' && r.text.trim() !== '';
  const replying = (rows) => {
    const last = rows[rows.length - 1];
    return !!last && last.type === 'assistant' && !last.outcome;
  };

  function renderTranscript(rows) {
    const list = $('transcript');
    list.replaceChildren();
    const visible = rows.filter(shown);
    $('transcript-empty').hidden = visible.length > 0 || replying(rows);
    for (const r of visible) {
      const meta = [typeNames[r.type] || r.type];
      if (r.agent) meta.push(r.agent);
      if (r.model) meta.push(`${r.model.providerID}/${r.model.id}`);
      if (typeof r.durationMs === 'number')
        meta.push(`${(r.durationMs / 1000).toFixed(1)} s`);
      if (r.outcome && r.outcome !== 'completed')
        meta.push(outcomeNames[r.outcome] || r.outcome);
      const text = el('div', {class: 'text', text: r.text || ''});
      const row = el(
          'li', {'data-type': r.type, 'data-id': r.id, class: 'row'},
          el('div', {class: 'meta', text: meta.join(' · ')}), text);
      const lines = (r.text || '').split('\n').length;
      if (characters(r.text || '') > foldChars || lines > foldLines) {
        text.classList.add('folded');
        const more = el('button', {
          type: 'button',
          class: 'link more',
          text: 'mostrar mais',
        });
        more.addEventListener('click', () => {
          const folded = text.classList.toggle('folded');
          more.textContent = folded ? 'mostrar mais' : 'mostrar menos';
        });
        row.append(more);
      }
      list.append(row);
    }
    const busyNow = replying(rows);
    $('replying').hidden = !busyNow;
    $('interrupt').hidden = !busyNow;
  }

  // The reply may still be running; look again a few times.
  async function followReply() {
    for (let i = 0; i < 15; i++) {
      const rows = await loadTranscript();
      if (!replying(rows) || state.screen !== 'conversation') return;
      await wait(2000);
    }
  }

  async function sendPrompt() {
    const s = currentSession();
    if (!s) throw new Failure('Abra uma conversa primeiro.');
    if (!s.writable) {
      throw new Failure('Esta conversa é somente leitura.');
    }
    const text = $('prompt-text').value;
    const problem = textProblem(text, 'a mensagem');
    fieldError($('prompt-error'), problem);
    if (problem) return;
    $('prompt-send').disabled = true;
    try {
      await runJob({work: 'prompt', sid: s.id, text});
      $('prompt-text').value = '';
      count($('prompt-text'), $('prompt-count'));
    } finally {
      $('prompt-send').disabled = false;
    }
    await followReply();
  }

  async function interrupt() {
    if (!state.sessionId) throw new Failure('Abra uma conversa primeiro.');
    await runJob({work: 'interrupt', sid: state.sessionId});
    notify('Resposta interrompida.');
    await loadTranscript();
  }

  // One name for the same choice, in both forms.
  const autoModel = 'Automático (padrão do computador)';

  function resetModels() {
    state.modelsFor = null;
    for (const id of ['new-model', 'task-model']) {
      $(id).replaceChildren(el('option', {value: '', text: autoModel}));
    }
  }

  // The free models, for new conversations and for the agent's tasks; read
  // once per computer.
  async function loadModels() {
    const computer = state.computerId;
    if (state.modelsFor === computer) return;
    state.modelsFor = computer;
    let models;
    try {
      models = await runJob({work: 'models'});
    } catch (e) {
      state.modelsFor = null;
      throw e;
    }
    if (computer !== state.computerId) return;
    for (const id of ['new-model', 'task-model']) {
      const select = $(id);
      const chosen = select.value;
      select.replaceChildren(el('option', {value: '', text: autoModel}));
      for (const m of Array.isArray(models) ? models : []) {
        select.append(el('option', {
          value: JSON.stringify({id: m.id, providerID: m.providerID}),
          text: `${m.name || m.id} (${m.providerID})`,
        }));
      }
      select.value = chosen;
      if (select.value !== chosen) select.value = '';
    }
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
    $('new-session').open = false;
    go('conversation', {sessionId: session.id});
    notify('Conversa criada.');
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

  // "na fila · começa 18/12, 14:30" for a task that waits for its time.
  function taskStateText(t) {
    const name = taskStates[t.state] || t.state;
    if (t.state === 'queued' && t.after && t.after * 1000 > Date.now()) {
      const when = new Date(t.after * 1000).toLocaleString(
          'pt-BR',
          {day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit'});
      return `${name} · começa ${when}`;
    }
    return name;
  }

  function renderTasks(loading) {
    const list = $('tasks');
    list.replaceChildren();
    for (const t of state.tasks) {
      const badge = el('span', {
        id: `task-${t.id}-state`,
        class: `badge task-${t.state}`,
        text: taskStateText(t),
      });
      const item = el(
          'li', {
            id: `task-${t.id}`,
            class: t.id === state.taskId ? 'selected' : '',
            'data-task-id': t.id,
            'data-state': t.state,
            tabIndex: 0,
          },
          el('div', {class: 'info'},
             el('div', {class: 'name', text: t.title || '(sem título)'}),
             el('div', {class: 'details', text: `modo ${t.agent || '?'}`})),
          badge);
      item.addEventListener('click', action(() => openTask(t.id)));
      list.append(item);
    }
    $('tasks-loading').hidden = !loading;
    $('tasks-empty').textContent = 'Nenhuma tarefa ainda.';
    $('tasks-empty').hidden = loading || state.tasks.length > 0;
  }

  // The computer's tasks; while one is queued or running, read again
  // every few seconds (and the open task with them) until none is, or
  // until the screen is left.
  async function loadTasks() {
    const computer = state.computerId;
    const tasks = await runJob({work: 'agent-tasks'});
    if (computer !== state.computerId) return;
    state.tasks = Array.isArray(tasks) ? tasks : [];
    renderTasks(false);
    if (state.taskId) await openTask(state.taskId);
    clearTimeout(tasksTimer);
    tasksTimer = null;
    if (state.tasks.some(taskActive) && state.screen === 'tasks') {
      tasksTimer = setTimeout(async () => {
        tasksTimer = null;
        if (computer !== state.computerId || state.screen !== 'tasks') return;
        try {
          await loadTasks();
        } catch (e) {
          complain(e);
        }
      }, tasksEveryMs);
    }
  }

  enterHandlers.tasks = async () => {
    clearTimeout(tasksTimer);
    tasksTimer = null;
    $('task-view').hidden = !state.taskId;
    fieldError($('task-error'), '');
    count($('task-text'), $('task-count'));
    renderTasks(true);
    try {
      await loadTasks();
    } catch (e) {
      $('tasks-loading').hidden = true;
      $('tasks-empty').textContent =
          'Não foi possível ler as tarefas. Toque em Atualizar para tentar de novo.';
      $('tasks-empty').hidden = false;
      throw e;
    }
    await loadModels();
  };

  // Shows a task; the one chosen last wins over a reading still on its way.
  async function openTask(id) {
    state.taskId = id;
    for (const li of $('tasks').children) {
      li.classList.toggle('selected', li.dataset.taskId === id);
    }
    const task = await runJob({work: 'agent-task', target: id});
    if (state.taskId !== id) return;
    $('task-title').textContent = task.title || '(sem título)';
    const badge = $('task-state');
    badge.textContent = taskStates[task.state] || task.state;
    badge.className = `badge task-${task.state}`;
    badge.dataset.state = task.state;
    const when = taskStateText(task) !== badge.textContent ?
        `Começa em ${
            new Date(task.after * 1000).toLocaleString('pt-BR')}.` :
        '';
    $('task-when').textContent = when;
    $('task-when').hidden = !when;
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
    const problem = textProblem(text, 'a tarefa');
    fieldError($('task-error'), problem);
    if (problem) return;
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
    // The next task starts from a clean form: no text, no start time.
    $('task-text').value = '';
    $('task-after').value = '';
    count($('task-text'), $('task-count'));
    notify(job.after ? 'Tarefa agendada.' : 'Tarefa iniciada.');
    state.taskId = task.id;
    await loadTasks();
  }

  // --- Start
  // ------------------------------------------------------------------

  $('message').addEventListener('click', clearMessage);
  $('pair-form').addEventListener('submit', action(pair));
  $('computer-back').addEventListener('click', back);
  $('conversation-back').addEventListener('click', back);
  $('tasks-back').addEventListener('click', back);
  $('open-tasks').addEventListener('click', () => go('tasks'));
  $('sessions-refresh').addEventListener('click', action(loadSessions));
  $('new-session').addEventListener('toggle', () => {
    if ($('new-session').open) loadModels().catch(complain);
  });
  $('create-session').addEventListener('click', action(createSession));
  $('transcript-refresh').addEventListener('click', action(loadTranscript));
  $('prompt-send').addEventListener('click', action(sendPrompt));
  $('prompt-text').addEventListener('input', () => {
    count($('prompt-text'), $('prompt-count'));
    fieldError($('prompt-error'), '');
  });
  $('task-text').addEventListener('input', () => {
    count($('task-text'), $('task-count'));
    fieldError($('task-error'), '');
  });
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
  resetModels();
  history.replaceState(
      {screen: 'computers', computerId: null, sessionId: null, depth: 0}, '');
  display('computers');
  refresh();
  setInterval(refresh, computersEveryMs);
})();
