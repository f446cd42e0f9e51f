// The sender's side of the AirPlay reverse channel on Node's own HTTP server
// (a server we did not write): connects to the receiver, turns the
// connection around with POST /reverse, then hands the socket to
// http.Server, which parses the receiver's POST /event requests as it would
// any client's. One JSON line per event on standard output; the script ends
// with status 0 after COUNT events, 1 on a refused request or a time-out.
//
// Usage: node airplay_event_receiver.js PORT SESSION COUNT
'use strict';

const http = require('http');
const net = require('net');

const [port, session, count] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const emit = (fields) => process.stdout.write(JSON.stringify(fields) + '\n');
let seen = 0;

const timer = setTimeout(() => {
  emit({event: 'timeout', seen});
  process.exit(1);
}, 20000);

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    emit({
      event: 'request',
      method: req.method,
      url: req.url,
      host: req.headers.host || '',
      session: req.headers['x-apple-session-id'] || '',
      type: req.headers['content-type'] || '',
      body: Buffer.concat(chunks).toString('utf8'),
    });
    res.writeHead(200, {'Content-Length': '0'});
    res.end();
    if (++seen >= count) {
      clearTimeout(timer);
      setTimeout(() => process.exit(0), 50);
    }
  });
});
// Node answers a request it refuses (a missing Host among them) with 400 by
// itself; the test sees that here.
server.on('clientError', (err, socket) => {
  emit({event: 'refused', code: err.code || '', message: err.message});
  socket.destroy();
  process.exit(1);
});

const socket = net.connect(port, '127.0.0.1', () => {
  socket.write('POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n' +
               'X-Apple-Purpose: event\r\nContent-Length: 0\r\n' +
               'X-Apple-Session-ID: ' + session + '\r\n\r\n');
});
let head = Buffer.alloc(0);
const onData = (chunk) => {
  head = Buffer.concat([head, chunk]);
  const end = head.indexOf('\r\n\r\n');
  if (end < 0) return;
  socket.removeListener('data', onData);
  const status = head.subarray(0, head.indexOf('\r\n')).toString();
  if (!status.startsWith('HTTP/1.1 101')) {
    emit({event: 'no-upgrade', status});
    process.exit(1);
  }
  const rest = head.subarray(end + 4);
  if (rest.length > 0) socket.unshift(rest);
  server.emit('connection', socket);
  emit({event: 'ready', status});
};
socket.on('data', onData);
socket.on('error', (err) => {
  emit({event: 'error', message: err.message});
  process.exit(1);
});
