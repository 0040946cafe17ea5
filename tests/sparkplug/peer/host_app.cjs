// A Sparkplug B host application for the edge node's tests, written against npm's mqtt and
// sparkplug-payload (an encoder and decoder of the payload that is not ours).
// Usage: node host_app.cjs mqtt://127.0.0.1:PORT [CLIENT_ID]
// Standard output, one JSON object per line:
//   {"event":"subscribed"}                       once subscribed to spBv1.0/# (and after each reconnect)
//   {"topic":T,"payload":P}                      every message; P decoded (STATE topics: their JSON)
//   {"event":"published","topic":T}             after each publish asked for on standard input
// Standard input, one JSON object per line:
//   {"topic":T,"sparkplug":P}                    P encoded by sparkplug-payload, QoS 0
//   {"topic":T,"json":J,"retain":true,"qos":1}   J as text (a STATE message)
// With a CLIENT_ID the session is persistent (clean false, QoS 1 subscription), so that a broker
// that keeps sessions queues what comes while this peer is reconnecting.
'use strict';
const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const readline = require('readline');

const [url, clientId] = process.argv.slice(2);
const client = mqtt.connect(url, {
  protocolVersion: 4,
  reconnectPeriod: 100,
  clean: !clientId,
  clientId: clientId || 'orvante-test-' + process.pid,
});

// uint64 fields come as Long objects: numbers are exact up to 2^53, which covers time stamps,
// sequence numbers and aliases.
function plain(key, value) {
  if (value && typeof value === 'object' && typeof value.toNumber === 'function' && 'low' in value) return value.toNumber();
  if (value && value.type === 'Buffer' && Array.isArray(value.data)) return value.data;
  return value;
}
function emit(object) {
  process.stdout.write(JSON.stringify(object, plain) + '\n');
}

client.on('connect', () => {
  client.subscribe('spBv1.0/#', { qos: clientId ? 1 : 0 }, (err) => {
    if (err) emit({ event: 'error', message: String(err) });
    else emit({ event: 'subscribed' });
  });
});
client.on('error', (err) => emit({ event: 'error', message: String(err) }));
client.on('message', (topic, message) => {
  let payload;
  try {
    payload = topic.startsWith('spBv1.0/STATE/') ? JSON.parse(message.toString()) : sparkplug.decodePayload(message);
  } catch (err) {
    payload = { undecodable: String(err) };
  }
  emit({ topic, payload });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const request = JSON.parse(line);
  const body = request.sparkplug ? sparkplug.encodePayload(request.sparkplug) : JSON.stringify(request.json);
  client.publish(request.topic, body, { qos: request.qos || 0, retain: !!request.retain }, (err) => {
    if (err) emit({ event: 'error', message: String(err) });
    else emit({ event: 'published', topic: request.topic });
  });
});
