// Shared by every page: calls of the host's JSON API, the navigation bar,
// form reading and result messages.
"use strict";

const Veltrane = (() => {
  const pages = [
    ["/", "Home"],
    ["/pin", "PIN"],
    ["/apps", "Applications"],
    ["/clients", "Clients"],
    ["/config", "Configuration"],
    ["/vms", "VMs"],
    ["/users", "Users"],
    ["/password", "Password"],
    ["/troubleshooting", "Troubleshooting"],
  ];

  // One API call; a body, when given, goes as JSON. The reply's JSON (or
  // its text) comes back with the HTTP status; a dropped connection gives
  // status 0.
  async function api(method, path, body) {
    const options = { method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    let reply;
    try {
      reply = await fetch(path, options);
    } catch (error) {
      return { status: 0, ok: false, data: null };
    }
    const text = await reply.text();
    let data = text;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (error) {
      // Not JSON: the text itself (the log, the application list).
    }
    return { status: reply.status, ok: reply.ok, data };
  }

  // The error text of a failed call.
  function errorText(result) {
    if (result.data && typeof result.data === "object" && result.data.error) {
      return result.data.error;
    }
    return result.status ? "The host answered " + result.status : "The host could not be reached";
  }

  // Every named field of a form as text (checkboxes as booleans).
  function formObject(form) {
    const values = {};
    for (const field of form.elements) {
      if (!field.name) {
        continue;
      }
      values[field.name] = field.type === "checkbox" ? field.checked : field.value;
    }
    return values;
  }

  function showMessage(element, text, ok) {
    element.textContent = text;
    element.classList.toggle("ok", !!ok);
    element.classList.toggle("error", !ok);
    element.dataset.state = ok ? "ok" : "error";
  }

  function element(tag, properties, children) {
    const node = document.createElement(tag);
    Object.assign(node, properties || {});
    for (const child of children || []) {
      node.append(child);
    }
    return node;
  }

  function navigation() {
    const header = document.querySelector("header.top");
    if (!header || header.dataset.bare !== undefined) {
      return;
    }
    const nav = element("nav");
    const here = location.pathname.replace(/\/$/, "") || "/";
    for (const [path, title] of pages) {
      const link = element("a", { href: path, textContent: title });
      if (path === here) {
        link.classList.add("current");
      }
      nav.append(link);
    }
    header.append(nav);
  }

  async function applyLocale() {
    const result = await api("GET", "/api/configLocale");
    if (result.ok && result.data && result.data.locale) {
      document.documentElement.lang = result.data.locale;
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    navigation();
    applyLocale();
  });

  return { api, errorText, formObject, showMessage, element };
})();
