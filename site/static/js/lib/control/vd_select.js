// Selection lists. SelectControl: a <select> bound to a variable whose
// items come from another variable (data-list: an array of texts or of
// objects with "name"); choosing an item sets the variable. ListBox: an
// unlinked list with a search field and optional delete items, used for
// lists the host gives (sessions).
(function (vd) {
  "use strict";

  class SelectControl extends vd.LinkedControl {
    constructor(element, link) {
      super(element, link);
      this.list = element.dataset.list || "";
      this.items = null;
      element.addEventListener("change", () => {
        const chosen = element.value;
        this.set(chosen).catch((error) => {
          vd.messageBox(vd.textHTML(error), "Refused");
          this.update(this.link.tree);
        });
      });
    }
    variables() {
      return [this.variable, this.list].filter((v) => v);
    }
    update(tree) {
      const items = this.list ? vd.lookup(tree, this.list) : undefined;
      if (Array.isArray(items)) {
        const names = items.map((item) => (item && typeof item === "object" ? item.name : String(item)));
        if (JSON.stringify(names) !== JSON.stringify(this.items)) {
          this.items = names;
          this.element.replaceChildren(...names.map((name) => new Option(name, name)));
        }
      }
      const value = vd.lookup(tree, this.variable);
      if (value === undefined) return;
      const text = value === null ? "" : String(value);
      if (this.items && !this.items.includes(text)) {
        let extra = this.element.querySelector("option.vd-extra");
        if (!extra) {
          extra = new Option("", "");
          extra.className = "vd-extra";
          this.element.prepend(extra);
        }
        extra.value = text;
        extra.textContent = text || "(none)";
      } else {
        const extra = this.element.querySelector("option.vd-extra");
        if (extra) extra.remove();
      }
      this.element.value = text;
    }
  }
  vd.SelectControl = SelectControl;
  vd.kinds["vd-select"] = SelectControl;

  // A drop-down list: a button showing the chosen item's text, a panel with
  // a search field and the items; each item may carry a delete button.
  // options: {onChoose(value), onDelete(value, text), deletable()}.
  class ListBox {
    constructor(element, options) {
      this.element = element;
      this.options = options || {};
      this.items = [];
      this.value = null;
      element.classList.add("vd-list");
      element.innerHTML =
        '<button type="button" class="vd-list-current"></button>' +
        '<div class="vd-list-panel vd-hidden"><input type="search" class="vd-list-search" placeholder="Search">' +
        '<ul class="vd-list-items"></ul></div>';
      this.button = element.querySelector(".vd-list-current");
      this.panel = element.querySelector(".vd-list-panel");
      this.search = element.querySelector(".vd-list-search");
      this.ul = element.querySelector(".vd-list-items");
      this.button.addEventListener("click", () => this.toggle());
      this.search.addEventListener("input", () => this.filter());
      document.addEventListener("click", (event) => {
        if (!element.contains(event.target)) this.close();
      });
    }
    toggle() {
      if (this.button.disabled) return;
      if (this.panel.classList.contains("vd-hidden")) {
        this.panel.classList.remove("vd-hidden");
        this.search.value = "";
        this.filter();
        this.search.focus();
      } else {
        this.close();
      }
    }
    close() {
      this.panel.classList.add("vd-hidden");
    }
    filter() {
      const needle = this.search.value.toLowerCase();
      for (const li of this.ul.children) {
        li.classList.toggle("vd-hidden", !li.dataset.text.toLowerCase().includes(needle));
      }
    }
    // items: [{value, text, deletable}]
    setItems(items, value) {
      this.items = items;
      this.ul.replaceChildren(
        ...items.map((item) => {
          const li = document.createElement("li");
          li.className = "vd-list-item";
          li.dataset.value = String(item.value);
          li.dataset.text = item.text;
          const label = document.createElement("span");
          label.className = "vd-list-label";
          label.textContent = item.text;
          li.appendChild(label);
          li.addEventListener("click", () => {
            this.close();
            if (this.options.onChoose) this.options.onChoose(item.value);
          });
          if (item.deletable) {
            const del = document.createElement("button");
            del.type = "button";
            del.className = "vd-list-delete vd-admin";
            del.title = "Delete";
            del.textContent = "\u00d7";
            del.addEventListener("click", (event) => {
              event.stopPropagation();
              this.close();
              if (this.options.onDelete) this.options.onDelete(item.value, item.text);
            });
            li.appendChild(del);
          }
          return li;
        })
      );
      this.select(value);
    }
    select(value) {
      this.value = value;
      const item = this.items.find((i) => i.value === value);
      this.button.textContent = item ? item.text : "";
      for (const li of this.ul.children) li.classList.toggle("vd-selected", li.dataset.value === String(value));
    }
    enable(on) {
      this.button.disabled = !on;
      if (!on) this.close();
    }
  }
  vd.ListBox = ListBox;
})(window.vd);
