// A stand-in AI service on loopback that answers in the OpenAI-compatible shape (the shape the
// engine uses for a local address on a port other than Ollama's): GET /v1/models lists the
// models, POST /v1/chat/completions answers what the test scripted; with `kind` "ollama" it
// lists them at GET /api/tags instead. Every request is recorded
// with its method, path, headers and parsed body, and the test can hold answers back until it
// lets them go.
import { createServer } from 'node:http';
import { after } from 'node:test';

export const STAND_IN_MODEL = 'stand-in-model';

// `answer(request)` gives {status, text} (a completion with that text) or {status, raw} (a
// body as written); the default answers "Sounds good." with 200.
export function aiService({ port = 0, kind = 'openai', models = [STAND_IN_MODEL] } = {}) {
  const service = {
    base: '',
    requests: [],
    answer: () => ({ text: 'Sounds good.' }),
    held: false,
    waiting: [],
    // Chat requests only, in the order they came.
    chats() {
      return service.requests.filter((r) => r.path === '/v1/chat/completions');
    },
    // Holds every later chat answer until release().
    hold() {
      service.held = true;
    },
    release() {
      service.held = false;
      for (const go of service.waiting.splice(0)) go();
    },
    // Resolves once `n` chat requests have come in.
    async chatCount(n) {
      while (service.chats().length < n) await new Promise((r) => setTimeout(r, 50));
    },
  };

  const server = createServer((req, res) => {
    let bytes = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { bytes += chunk; });
    req.on('end', async () => {
      let body = null;
      try { body = bytes ? JSON.parse(bytes) : null; } catch { body = bytes; }
      const path = req.url;
      const record = { method: req.method, path, headers: req.headers, body };
      service.requests.push(record);
      const send = (status, value) => {
        const text = typeof value === 'string' ? value : JSON.stringify(value);
        res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
        res.end(text);
      };
      if (req.method === 'GET' && kind === 'openai' && path === '/v1/models') {
        send(200, { object: 'list', data: models.map((id) => ({ id, object: 'model' })) });
        return;
      }
      if (req.method === 'GET' && kind === 'ollama' && path === '/api/tags') {
        send(200, { models: models.map((name) => ({ name, model: name })) });
        return;
      }
      if (req.method !== 'POST' || path !== '/v1/chat/completions') {
        send(404, { error: { message: 'no such route' } });
        return;
      }
      if (service.held) await new Promise((go) => service.waiting.push(go));
      const a = service.answer(record) || {};
      if (a.raw !== undefined) send(a.status || 200, a.raw);
      else send(a.status || 200, { choices: [{ index: 0, message: { role: 'assistant', content: a.text ?? '' }, finish_reason: 'stop' }] });
    });
  });

  service.start = () => new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      service.base = `http://127.0.0.1:${server.address().port}`;
      resolve(service);
    });
  });
  service.stop = () => new Promise((resolve) => {
    service.release();
    server.closeAllConnections?.();
    if (!server.listening) resolve();
    else server.close(() => resolve());
  });
  after(() => service.stop());
  return service;
}
