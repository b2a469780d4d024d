// The peer for the control service benchmark: Node's own HTTP server
// answering GET /status with the same body under the same token check.
//   node control_node_peer.js TOKEN BODY_FILE
'use strict';
const http = require('http');
const fs = require('fs');
const [token, bodyFile] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile);
const server = http.createServer((req, res) => {
  if (req.url !== '/status' || req.headers['x-kestrivale-desktop-token'] !== token) {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(body);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
