// The reference console peer: Node.js "ws" answering every frame with the
// frame itself, after a greeting, as the hub answers "ping".
//   node echo_server.js PORT
const { WebSocketServer } = require('/usr/share/nodejs/ws');
const port = Number(process.argv[2]);
const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
server.on('connection', (socket) => {
  socket.send('{"version":"node"}');
  socket.on('message', (data) => socket.send(data, { binary: false }));
});
server.on('listening', () => console.log('ready'));
