// The service worker of phone notifications. It has no fetch handler and caches nothing, so
// it never touches the page's requests; it shows each web push as a notification and opens
// the conversation when one is tapped.
"use strict";

self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(self.clients.claim());
});

// The push's JSON object; a payload that is no JSON object is shown as the body, none is {}.
function payloadOf(data) {
  if (!data) return {};
  const text = data.text();
  try {
    const value = JSON.parse(text);
    if (value && typeof value === "object" && !Array.isArray(value)) return value;
  } catch {
    // shown as text below
  }
  return { body: text };
}

const textOr = (value, fallback) => (typeof value === "string" && value !== "" ? value : fallback);

self.addEventListener("push", (event) => {
  const p = payloadOf(event.data);
  const options = {
    body: textOr(p.body, ""),
    icon: "/icons/icon-192.png",
    badge: "/icons/icon-192.png",
    data: textOr(p.hash, ""),
  };
  const tag = textOr(p.tag, "");
  if (tag) {
    // a newer message of the same conversation replaces the older and still alerts
    options.tag = tag;
    options.renotify = true;
  }
  // Always a notification: a browser may end the subscription of a site whose pushes show nothing.
  event.waitUntil(self.registration.showNotification(textOr(p.title, "Velkin"), options));
});

self.addEventListener("notificationclick", (event) => {
  const notification = event.notification;
  notification.close();
  const hash = textOr(notification.data, "");
  event.waitUntil((async () => {
    const windows = await self.clients.matchAll({ type: "window", includeUncontrolled: true });
    const own = windows.find((w) => {
      try {
        return new URL(w.url).origin === self.location.origin;
      } catch {
        return false;
      }
    });
    if (own) {
      try {
        await own.focus();
      } catch {
        // a browser may refuse focus; the open window still opens the conversation
      }
      own.postMessage({ type: "open", hash });
      return;
    }
    // Always this origin: the hash only ever follows "/#".
    await self.clients.openWindow(new URL(hash ? "/#" + hash : "/", self.location.origin).href);
  })());
});
