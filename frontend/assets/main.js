// The first page: who is running, one command's answer, and the close-dialog event.
const { invoke, listen } = window.tarnlex;

async function show(id, promise, fallback) {
  try {
    const value = await promise;
    document.getElementById(id).textContent = typeof value === 'string' ? value : JSON.stringify(value);
  } catch (e) {
    document.getElementById(id).textContent = fallback !== undefined ? fallback : '错误: ' + JSON.stringify(e);
  }
}

async function start() {
  await show('product', invoke('plugin:app|name'));
  await show('version', invoke('plugin:app|version'));
  await show('instance', invoke('get_instance_info').then((i) => i.label || (i.instance_id ? '实例 ' + i.instance_id : '默认实例')), '默认实例');
  await show('answer', invoke('plugin:app|identifier'));

  const dialog = document.getElementById('close-dialog');
  listen('show-close-dialog', () => {
    const li = document.createElement('li');
    li.textContent = 'show-close-dialog';
    document.getElementById('events').appendChild(li);
    if (!dialog.open) dialog.showModal();
  });
  document.getElementById('quit').onclick = () => invoke('plugin:process|exit', { code: 0 });
  document.getElementById('stay').onclick = () => dialog.close();
}

start();
