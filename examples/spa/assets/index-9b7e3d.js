// A small single-page application, shaped like a framework's build: the
// page is empty until this script renders it, every asset is loaded by
// absolute path, and the routes live here, in the browser.
const routes = {
  "/": () => ["Home", "Deployed with vt-deploy: a single-page application."],
  "/dashboard": () => ["Dashboard", "Pick a page from the menu."],
  "/dashboard/settings": () => ["Settings", "Reached by a deep link or by the menu."],
};
const version = "1";

function render() {
  const path = location.pathname.replace(/\/+$/, "") || "/";
  const route = routes[path];
  const [title, text] = route ? route() : ["Page not found", `No route for ${path}.`];
  document.title = `${title} · vt-deploy example app`;
  const css = getComputedStyle(document.documentElement).getPropertyValue("--app-css").trim() === "loaded";
  document.getElementById("app").innerHTML = `
    <nav><a href="/" data-link>Home</a><a href="/dashboard" data-link>Dashboard</a>
      <a href="/dashboard/settings" data-link>Settings</a></nav>
    <main><h1 id="title"></h1><p id="text"></p>
      <p class="muted">version ${version}</p>
      <pre id="out">css=${css ? "ok" : "missing"} script=ok route=${route ? path : "none"} version=${version}</pre></main>`;
  document.getElementById("title").textContent = title;
  document.getElementById("text").textContent = text;
}

document.addEventListener("click", (event) => {
  const link = event.target.closest("a[data-link]");
  if (!link) return;
  event.preventDefault();
  history.pushState(null, "", link.getAttribute("href"));
  render();
});
window.addEventListener("popstate", render);
render();
