// One request to WebKitWebDriver, bounded, with its answer's body.

import { Agent, request as httpRequest } from 'node:http';

export type Json = Record<string, unknown>;

// One request to the driver and its answer's JSON, by the deadline (a time in ms). Polling sends
// several requests a second for minutes: over a kept connection each costs the driver, the
// application and this process less than half of what a fresh connection through fetch did. A
// kept connection the driver closed meanwhile fails before the driver read anything, so the
// request is sent once more.
export type DriverAnswer = { status: number; json: { value: unknown } };

export function driverRequest(agent: Agent, url: string, method: string, body: Json | undefined, deadline: number, resent = false): Promise<DriverAnswer> {
  return new Promise((resolve, reject) => {
    const data = body ? JSON.stringify(body) : undefined;
    const headers = data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {};
    const req = httpRequest(url, { method, agent, headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('error', (e) => {
        clearTimeout(bound);
        reject(e);
      });
      res.on('end', () => {
        clearTimeout(bound);
        try {
          resolve({ status: res.statusCode ?? 0, json: JSON.parse(Buffer.concat(chunks).toString()) as { value: unknown } });
        } catch (e) {
          reject(e);
        }
      });
    });
    let timedOut = false;
    const bound = setTimeout(() => {
      timedOut = true;
      reject(Object.assign(new Error('no answer'), { name: 'TimeoutError' }));
      req.destroy();
    }, Math.max(deadline - Date.now(), 0));
    req.on('error', (e: Error & { code?: string }) => {
      clearTimeout(bound);
      // The error of the request given up on above: the caller has its answer already, and a
      // request sent again now would fail with nobody waiting for it.
      if (timedOut) return;
      if (req.reusedSocket && !resent && (e.code === 'ECONNRESET' || e.code === 'EPIPE')) resolve(driverRequest(agent, url, method, body, deadline, true));
      else reject(e);
    });
    req.end(data);
  });
}
