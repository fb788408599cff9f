# Stand-in firmware admin script for tests. Images are b'ZXFW' + version + b'\0' + payload; the first bytes
# can also ask for a failure: b'FAIL' (success false), b'NOSUCCESS' (no success flag), b'BAD!' (not valid).
# A b'RESET' anywhere in an image makes its activation require a reset. State and a call log live in
# $NVME_FW_UPDATE_PERSISTENT_LOCATION/zxk_state.json.
import json
import os


def _state_path():
    return os.path.join(os.environ['NVME_FW_UPDATE_PERSISTENT_LOCATION'], 'zxk_state.json')


def _load():
    try:
        with open(_state_path()) as f:
            return json.load(f)
    except FileNotFoundError:
        return {'active': None, 'next': None, 'calls': []}


def _save(state):
    with open(_state_path(), 'w') as f:
        json.dump(state, f)


def _image(path):
    with open(path, 'rb') as f:
        return f.read()


def fw_get_zxk_info(path):
    data = _image(path)
    state = _load()
    state['calls'].append(['info', os.path.basename(path)])
    _save(state)
    if data.startswith(b'FAIL'):
        return json.dumps({'success': False})
    if data.startswith(b'NOSUCCESS'):
        return json.dumps({'valid': True})
    return json.dumps({
        'success': True,
        'valid': data.startswith(b'ZXFW'),
        'version': data[4:24].split(b'\0')[0].decode('ascii', 'replace'),
        'next': state['next'] == path,
        'active': state['active'] == path,
    })


def fw_activate_zxk(path, immediate):
    data = _image(path)
    state = _load()
    state['calls'].append(['activate', os.path.basename(path), immediate])
    if immediate:
        state['active'] = path
    else:
        state['next'] = path
    _save(state)
    return json.dumps({'success': True, 'reset_required': b'RESET' in data})
