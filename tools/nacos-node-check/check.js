'use strict';
// Drives a Nacos server with the official Node client: config get/publish/subscribe/remove and
// instance register/list/select/deregister. Usage: node check.js HOST:PORT USER PASSWORD
const assert = require('assert');
const { NacosConfigClient, NacosNamingClient } = require('nacos');

const quiet = { info() {}, warn() {}, debug() {}, error(...a) { console.error(...a); }, log() {} };

function within(ms, promise, what) {
  return Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(what + ' timed out')), ms))]);
}

async function checkConfig(server, username, password) {
  const client = new NacosConfigClient({ serverAddr: server, username, password, requestTimeout: 6000 });
  await client.ready();
  const dataId = 'node-check', group = 'DEFAULT_GROUP';
  assert.strictEqual(await client.publishSingle(dataId, group, 'v1'), true);
  assert.strictEqual(await client.getConfig(dataId, group), 'v1');
  const changed = new Promise(resolve => {
    client.subscribe({ dataId, group }, content => { if (content === 'v2') resolve(content); });
  });
  await new Promise(r => setTimeout(r, 500));
  assert.strictEqual(await client.publishSingle(dataId, group, 'v2'), true);
  assert.strictEqual(await within(40000, changed, 'config subscription'), 'v2');
  await client.remove(dataId, group);
  assert.ok(!(await client.getConfig(dataId, group)));
  client.close();
}

async function checkNaming(server, username, password) {
  const client = new NacosNamingClient({ logger: quiet, serverList: server, namespace: 'public', username, password });
  await client.ready();
  const service = 'node-check-svc';
  await client.registerInstance(service, { ip: '127.0.0.21', port: 8080 });
  await client.registerInstance(service, { ip: '127.0.0.22', port: 8080 });
  const hosts = await client.getAllInstances(service);
  assert.deepStrictEqual(hosts.map(h => h.ip).sort(), ['127.0.0.21', '127.0.0.22']);
  const healthy = await client.selectInstances(service, 'DEFAULT_GROUP', '', true, false);
  assert.strictEqual(healthy.length, 2);
  await client.deregisterInstance(service, { ip: '127.0.0.21', port: 8080 });
  const left = await client.selectInstances(service, 'DEFAULT_GROUP', '', true, false);
  assert.deepStrictEqual(left.map(h => h.ip), ['127.0.0.22']);
  client.close();
}

(async () => {
  const [server, username, password] = process.argv.slice(2);
  await checkConfig(server, username, password);
  await checkNaming(server, username, password);
  console.log('nacos node client: ok');
  process.exit(0);
})().catch(err => {
  console.error(err);
  process.exit(1);
});
