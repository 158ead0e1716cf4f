// For tests of the service worker: pushes delivered to it through DevTools, and the
// notifications it shows, read back from its registration.

// A function that delivers one push with `data` (text) to the worker of `base` in the page's
// context, through DevTools' ServiceWorker domain.
export async function pushDelivery(context, page, base) {
  const cdp = await context.newCDPSession(page);
  const registrationId = new Promise((resolve) => {
    cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
      const own = registrations.find((r) => r.scopeURL === base + '/' && !r.isDeleted);
      if (own) resolve(own.registrationId);
    });
  });
  await cdp.send('ServiceWorker.enable');
  const id = await registrationId;
  return (data) => cdp.send('ServiceWorker.deliverPushMessage', { origin: base, registrationId: id, data });
}

// The notifications shown now: title, body, tag, data and the icon's path.
export const notifications = (page) => page.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications())
  .map((n) => ({ title: n.title, body: n.body, tag: n.tag, data: n.data, icon: n.icon.replace(location.origin, '') })));

// Waits until the count of notifications shown satisfies `want` and returns them.
export async function notificationsWhen(page, want) {
  for (;;) {
    const list = await notifications(page);
    if (want(list.length)) return list;
    await page.waitForTimeout(50);
  }
}
