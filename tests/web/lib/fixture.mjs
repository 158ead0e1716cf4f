// A snapshot shaped like the engine's: two accounts, contacts with presence, a chat and a room
// with messages. Pages under test take it through their own event handler, the same road a
// snapshot from the stream takes. Tests that check what the demo shows use the real demo; this
// one is for states the demo cannot be put in (enabled accounts still connecting, fifty
// messages in one chat, event appliers fed by hand).
const minutes = (n) => new Date(Date.UTC(2026, 11, 21, 12, 0, 0) - n * 60000).toISOString();

function msg(uid, from, body, ago, extra = {}) {
  return { uid, id: uid, from, body, ts: minutes(ago), out: false, ...extra };
}

export function snapshot({ aliceUnread = 2, roomUnread = 3, states = { work: 'online', home: 'online' }, enabled = false } = {}) {
  const contacts = [
    { jid: 'alice@work.example', name: 'Alice Chen', groups: ['Team'], show: 'available', status: 'Reviewing PRs', avatar: '' },
    { jid: 'bob@work.example', name: 'Bob Ortega', groups: ['Team'], show: 'away', status: 'Lunch', avatar: '' },
    { jid: 'carol@work.example', name: 'Carol Diaz', groups: ['Team'], show: 'dnd', status: 'In a meeting', avatar: '' },
    { jid: 'dave@work.example', name: 'Dave Kim', groups: ['Managers'], show: 'offline', status: '', avatar: '' },
    { jid: 'erin@work.example', name: 'Erin Walsh', groups: [], show: 'available', status: '', avatar: '' },
  ];
  const alice = {
    jid: 'alice@work.example', kind: 'chat', name: 'Alice Chen', subject: '', joined: true, nick: '', notify: '',
    unread: aliceUnread, mentions: 0, vipUnread: aliceUnread, vipColor: 'amber', occupants: [],
    msgs: [
      msg('a1', 'Alice Chen', 'Morning! Did you see the new build?', 50),
      msg('a2', 'Me', 'Just kicked it off — should land in ~10 min.', 48, { out: true }),
      msg('a3', 'Alice Chen', 'Also, can you review my PR when you get a sec?', 46),
      msg('a4', 'Alice Chen', 'Deploy is green. Shipping at 3.', 29),
      msg('a5', 'Me', 'Sounds good, thanks for the update.', 28, { out: true, edited: true }),
      msg('a6', 'Alice Chen', "Yes, I'll do it after standup.", 27),
    ],
  };
  const ops = {
    jid: 'ops@conference.work.example', kind: 'muc', name: 'ops', subject: 'Ops room — on-call: Bob', joined: true, nick: 'demo',
    notify: 'mentions', unread: roomUnread, mentions: 1, vipUnread: 0, vipColor: '',
    occupants: ['demo', 'alice', 'bob', 'carol', 'pagerbot'].map((nick) => ({ nick, role: nick === 'alice' ? 'moderator' : 'participant', affil: '', show: nick === 'carol' ? 'dnd' : 'available', status: '', jid: '' })),
    msgs: [
      msg('o1', 'bob', 'Heads up, deploying the API at 3.', 180, { history: true }),
      msg('o2', 'alice', 'demo: can you look at the dashboards?', 18, { mention: true }),
      msg('o3', 'demo', 'On it.', 17, { out: true }),
      msg('o4', 'carol', 'Root cause looks like the cache tier.', 9),
      msg('o5', 'carol', 'Rolling back now.', 8),
    ],
  };
  return {
    accounts: [
      { id: 'work', label: 'Work', jid: 'demo@work.example', nick: 'demo', enabled, color: '#6366f1', rooms: [
        { jid: 'ops@conference.work.example', nick: 'demo', autoJoin: true },
        { jid: 'random@conference.work.example', nick: 'demo', autoJoin: false },
      ] },
      { id: 'home', label: 'Home', jid: 'demo@home.example', enabled, color: '#10b981', rooms: [] },
    ],
    settings: {
      theme: 'system', palette: '', pins: ['work|carol@work.example', 'work|erin@work.example', 'work|ops@conference.work.example'],
      tabs: [{ account: 'work', jid: 'ops@conference.work.example' }, { account: 'work', jid: 'alice@work.example' }],
      privacy: { sendTyping: true, showTyping: true },
    },
    status: { show: 'available', message: '' },
    autoAway: false,
    inbox: null,
    sounds: null,
    native: false,
    history: { configured: false, encrypted: false, enabled: false, unlocked: false, remembered: false, canRemember: false },
    directory: 0,
    state: [
      { id: 'work', state: states.work, error: '', fullJid: 'demo@work.example/Velkin', avatar: '', contacts, convs: [alice, ops], blocked: [], mam: false, carbons: false, people: 0, canManage: false, serverContacts: [] },
      { id: 'home', state: states.home, error: '', fullJid: 'demo@home.example/Velkin', avatar: '',
        contacts: [
          { jid: 'mom@home.example', name: 'Mom', groups: ['Family'], show: 'available', status: '', avatar: '' },
          { jid: 'sam@home.example', name: 'Sam', groups: ['Friends'], show: 'xa', status: 'Away until Monday', avatar: '' },
        ], convs: [], blocked: [], mam: false, carbons: false, people: 0, canManage: false, serverContacts: [] },
    ],
  };
}

// Makes every snapshot the page receives from the engine's real event stream read as the given
// one; every later event passes unchanged.
export async function useSnapshot(page, snap) {
  await page.addInitScript((s) => {
    window.__velkinSnapshot = s;
    const Real = window.EventSource;
    window.EventSource = class extends Real {
      set onmessage(fn) {
        super.onmessage = (ev) => {
          let frame = null;
          try { frame = JSON.parse(ev.data); } catch { /* the page reports it */ }
          if (frame && frame.type === 'snapshot' && window.__velkinSnapshot) {
            fn(new MessageEvent('message', { data: JSON.stringify({ type: 'snapshot', data: window.__velkinSnapshot }) }));
            return;
          }
          fn(ev);
        };
      }
      get onmessage() { return super.onmessage; }
    };
  }, snap);
}
