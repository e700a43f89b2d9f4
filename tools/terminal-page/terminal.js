// Opens the service's web terminal the way the platform's front end does: the login goes as the
// base64 of its JSON in the "msg" query value; keys go as "1" + base64, window sizes as "2" +
// base64 of {"Columns","Rows"}; the shell's output comes back as binary messages and a failure
// before the shell runs as one text message. The WebSocket goes to the host that served the page
// (the gateway), unless the page's own query names another with ?service=ws://host:port.
(function () {
  'use strict';

  const path = '/api/quor-plugin-monitor/webterminal';
  const state = { phase: 'idle', texts: [], closeCode: null };
  window.terminalPage = state;  // read by the browser test

  // Base64 of the UTF-8 bytes of a text (btoa alone takes only Latin-1).
  function base64(text) {
    const bytes = new TextEncoder().encode(text);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function serviceUrl() {
    const named = new URLSearchParams(location.search).get('service');
    if (named) return named + path;
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + path;
  }

  const term = new Terminal({ cursorBlink: true, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('terminal'));
  fit.fit();
  state.term = term;

  const status = document.getElementById('status');
  function show(text) {
    status.textContent = text;
  }

  let socket = null;
  function sendSize() {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send('2' + base64(JSON.stringify({ Columns: term.cols, Rows: term.rows })));
    }
  }

  term.onData(function (data) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send('1' + base64(data));
  });
  term.onResize(sendSize);
  window.addEventListener('resize', function () { fit.fit(); });

  document.getElementById('login').addEventListener('submit', function (event) {
    event.preventDefault();
    if (socket) socket.close();
    const login = {
      username: document.getElementById('user').value,
      password: document.getElementById('password').value,
      ipaddress: document.getElementById('host').value,
      port: Number(document.getElementById('port').value),
    };
    socket = new WebSocket(serviceUrl() + '?msg=' + encodeURIComponent(base64(JSON.stringify(login))));
    socket.binaryType = 'arraybuffer';
    state.phase = 'connecting';
    show('connecting…');
    socket.onopen = function () {
      state.phase = 'open';
      show('connected to ' + login.ipaddress + ':' + login.port);
      sendSize();
      term.focus();
    };
    socket.onmessage = function (event) {
      if (typeof event.data === 'string') {
        state.texts.push(event.data);
        show(event.data);
        term.write('\r\n\x1b[31m' + event.data + '\x1b[0m\r\n');
      } else {
        term.write(new Uint8Array(event.data));
      }
    };
    socket.onclose = function (event) {
      state.phase = 'closed';
      state.closeCode = event.code;
      show('closed (' + event.code + ')' + (state.texts.length ? ': ' + state.texts[state.texts.length - 1] : ''));
    };
  });
})();
