// The plain broadcast relay a user would write with `ws`: every message of a
// connection opened with ?source=1 goes to every other connection.
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2] || 0);
const wss = new WebSocketServer({ host: '127.0.0.1', port });
wss.on('connection', (ws, req) => {
  const isSource = new URL(req.url, 'http://x').searchParams.get('source');
  if (!isSource) return;
  ws.on('message', (data, isBinary) => {
    for (const c of wss.clients) if (c !== ws && c.readyState === 1) c.send(data, { binary: isBinary });
  });
});
wss.on('listening', () => console.log(`relay listening on ${wss.address().port}`));
