// The VMs page: the host's VMs with their state and GPU mode; create from the
// template with an ISO of the library; start (console or GPU), stop, force
// stop, console, delete; snapshots of one VM; host readiness.
"use strict";

(() => {
  const { api, element, errorText, showMessage } = Veltrane;
  const list = document.getElementById("vm-list");
  const message = document.getElementById("vm-message");
  const snapshotPanel = document.getElementById("vm-snapshots");
  let snapshotsOf = null;

  function answerText(result, done) {
    if (result.ok && result.data && result.data.status) {
      return result.data.message || done;
    }
    // A refused GPU start answers with the preflight's own words.
    const data = result.data || {};
    return data.error || data.message || data.reason || errorText(result);
  }

  async function act(method, path, body, done) {
    const result = await api(method, path, body);
    showMessage(message, answerText(result, done), !!(result.ok && result.data && result.data.status));
    await load();
    return result;
  }

  function button(text, className, action) {
    const node = element("button", { type: "button", className: "small " + className, textContent: text });
    node.addEventListener("click", action);
    return node;
  }

  function row(vm) {
    const id = vm.vm_id;
    const running = vm.status === "running";
    const actions = [
      button("Start (console)", "secondary", () => act("POST", `/api/vms/${id}/start?gpu=false`, {}, "Starting " + vm.name)),
      button("Start with GPU", "secondary", () => act("POST", `/api/vms/${id}/start`, { gpu: true }, "Starting " + vm.name + " with the GPU")),
      button("Stop", "secondary", () => act("POST", `/api/vms/${id}/stop`, {}, "Stopping " + vm.name)),
      button("Force stop", "danger", () => {
        if (confirm("Force " + vm.name + " off? Unsaved work in it is lost.")) {
          act("POST", `/api/vms/${id}/force-stop`, {}, vm.name + " was forced off");
        }
      }),
      button("Console", "secondary", () => act("POST", `/api/vms/${id}/console`, {}, "The console opens on the host's desktop")),
      button("Snapshots", "secondary", () => showSnapshots(vm)),
      button("Delete", "danger", () => {
        if (!confirm("Delete the VM " + vm.name + "?")) {
          return;
        }
        const disk = confirm("Delete its disk image as well? Cancel keeps the disk.");
        act("DELETE", `/api/vms/${id}?delete_disk=${disk}`, undefined, "Deleted " + vm.name);
      }),
    ];
    // What the state allows: a running VM is stopped, a stopped one started.
    for (const [index, allowed] of [[0, !running], [1, !running], [2, running], [3, running]]) {
      actions[index].disabled = !allowed;
    }
    const tr = element("tr", {}, [
      element("td", { textContent: vm.name }),
      element("td", { className: "vm-state", textContent: vm.status }),
      element("td", { textContent: vm.gpu_pci_id ? "passthrough " + vm.gpu_pci_id : "console only" }),
      element("td", { textContent: `${vm.cpu_cores} cores · ${vm.ram_mb} MiB · ${vm.disk_size_gb} GiB` }),
      element("td", { className: "actions" }, actions),
    ]);
    tr.dataset.vm = vm.name;
    return tr;
  }

  // Rows are drawn again only when something changed, so a button is not
  // replaced under the pointer while the list is refreshed.
  let shown = null;
  async function load() {
    const result = await api("GET", "/api/vms");
    const vms = result.ok && result.data && Array.isArray(result.data.vms) ? result.data.vms : [];
    // A VM registry the host cannot read is named here until it is mended.
    if (!result.ok || (result.data && result.data.status === false)) {
      showMessage(message, answerText(result), false);
    }
    const text = JSON.stringify(vms);
    if (text !== shown) {
      shown = text;
      list.replaceChildren(...vms.map(row));
    }
    list.dataset.loaded = String(Date.now());
    if (snapshotsOf && !vms.some((vm) => vm.vm_id === snapshotsOf.vm_id)) {
      snapshotPanel.hidden = true;
      snapshotsOf = null;
    }
  }

  // Seconds since the epoch as a local time; any other text as written.
  function takenText(time) {
    const seconds = Number(time);
    return time && Number.isFinite(seconds) && seconds > 0 ? new Date(seconds * 1000).toLocaleString() : String(time || "");
  }

  async function showSnapshots(vm) {
    snapshotsOf = vm;
    snapshotPanel.hidden = false;
    document.getElementById("snapshots-title").textContent = "Snapshots of " + vm.name;
    const body = document.getElementById("snapshot-list");
    const result = await api("GET", `/api/vms/${vm.vm_id}/snapshots`);
    const snapshots = result.ok && result.data && Array.isArray(result.data.snapshots) ? result.data.snapshots : [];
    body.replaceChildren(...snapshots.map((snapshot) => {
      const name = encodeURIComponent(snapshot.name);
      const tr = element("tr", {}, [
        element("td", { textContent: snapshot.name + (snapshot.is_baseline ? " (baseline)" : "") }),
        element("td", { textContent: takenText(snapshot.creation_time) }),
        element("td", { className: "actions" }, [
          button("Revert", "secondary", async () => {
            if (confirm("Revert " + vm.name + " to " + snapshot.name + "?")) {
              await act("POST", `/api/vms/${vm.vm_id}/snapshots/restore/${name}`, {}, "Reverted to " + snapshot.name);
              showSnapshots(vm);
            }
          }),
          button("Delete", "danger", async () => {
            if (confirm("Delete the snapshot " + snapshot.name + "?")) {
              await act("DELETE", `/api/vms/${vm.vm_id}/snapshots/${name}`, undefined, "Deleted " + snapshot.name);
              showSnapshots(vm);
            }
          }),
        ]),
      ]);
      tr.dataset.snapshot = snapshot.name;
      return tr;
    }));
    body.dataset.loaded = String(Date.now());
  }

  document.getElementById("snapshot-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.target;
    const snapshot = { set_baseline: form.elements.set_baseline.checked };
    if (form.elements.name.value.trim()) {
      snapshot.name = form.elements.name.value.trim();
    }
    await act("POST", `/api/vms/${snapshotsOf.vm_id}/snapshots`, snapshot, "Snapshot taken");
    form.reset();
    showSnapshots(snapshotsOf);
  });

  document.getElementById("vm-create").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.target;
    const vm = { name: form.elements.name.value.trim() };
    for (const name of ["cpu_cores", "ram_mb", "disk_size_gb"]) {
      if (form.elements[name].value !== "") {
        vm[name] = Number(form.elements[name].value);
      }
    }
    for (const name of ["bridge", "iso_path"]) {
      if (form.elements[name].value) {
        vm[name] = form.elements[name].value;
      }
    }
    const result = await api("POST", "/api/vms", vm);
    const ok = !!(result.ok && result.data && result.data.status);
    showMessage(document.getElementById("create-message"), ok ? "Created " + vm.name : answerText(result), ok);
    if (ok) {
      form.reset();
    }
    await load();
  });

  async function readiness() {
    const config = await api("GET", "/api/config");
    document.getElementById("vm-gpu-mode").textContent = config.ok && config.data ? config.data.vm_gpu_mode : "unknown";
    const ready = await api("GET", "/api/vms/readiness");
    const data = ready.data || {};
    document.getElementById("vm-ready").textContent = !ready.ok ? errorText(ready)
      : data.ready ? "ready" : "not ready" + (data.error_message ? ": " + data.error_message : "");
  }

  const loadIsos = VeltraneIsoLibrary.attach((isos) => {
    const select = document.getElementById("vm-iso");
    const chosen = select.value;
    select.replaceChildren(element("option", { value: "", textContent: "none" }),
                           ...isos.map((iso) => element("option", { value: iso.filename, textContent: iso.label || iso.filename })));
    select.value = isos.some((iso) => iso.filename === chosen) ? chosen : "";
  });
  load();
  loadIsos();
  readiness();
  // Starts and stops finish after their reply: the states follow.
  setInterval(load, 2000);
})();
