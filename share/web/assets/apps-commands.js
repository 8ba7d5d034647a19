// Rows of commands in the application editor: preparation commands as
// do / undo / elevated, detached commands one per row. A row keeps the
// entry it was made from, so what the editor does not show is saved back
// as it was, and a command holding ";" or quotes stays one command.
"use strict";

const VeltraneCommandRows = (() => {
  const { element } = Veltrane;

  function removeButton(row) {
    const button = element("button", { type: "button", className: "secondary small", textContent: "Remove" });
    button.addEventListener("click", () => row.remove());
    return button;
  }

  function prepRow(command) {
    const row = element("div", { className: "command-row prep" });
    row.original = command || {};
    row.append(
      element("input", { type: "text", className: "do", placeholder: "Command at launch", value: row.original.do || "" }),
      element("input", { type: "text", className: "undo", placeholder: "Undo command at stop (optional)", value: row.original.undo || "" }),
      element("label", { className: "inline" }, [element("input", { type: "checkbox", className: "elevated", checked: !!row.original.elevated }), " elevated"]),
      removeButton(row));
    return row;
  }

  function detachedRow(command) {
    const row = element("div", { className: "command-row detached" });
    row.append(element("input", { type: "text", className: "command", placeholder: "Command started beside the application", value: command || "" }),
               removeButton(row));
    return row;
  }

  function showPrep(container, commands) {
    container.replaceChildren(...(commands || []).map(prepRow));
  }

  function showDetached(container, commands) {
    container.replaceChildren(...(commands || []).map(detachedRow));
  }

  // Members the entry did not have stay absent unless the row sets them.
  function readPrep(container) {
    const commands = [];
    for (const row of container.querySelectorAll(".command-row.prep")) {
      const command = Object.assign({}, row.original);
      const doCommand = row.querySelector(".do").value;
      const undoCommand = row.querySelector(".undo").value;
      const elevated = row.querySelector(".elevated").checked;
      if (!doCommand.trim() && !undoCommand.trim()) {
        continue;
      }
      command.do = doCommand;
      if (undoCommand || "undo" in row.original) {
        command.undo = undoCommand;
      }
      if (elevated || "elevated" in row.original) {
        command.elevated = elevated;
      }
      commands.push(command);
    }
    return commands;
  }

  function readDetached(container) {
    return [...container.querySelectorAll(".command-row.detached .command")].map((input) => input.value).filter((text) => text.trim());
  }

  return { prepRow, detachedRow, showPrep, showDetached, readPrep, readDetached };
})();
