// The updater end to end under a private Xvfb: `tarnwick-updatetest` (version 0.0.1, endpoints and
// CA from the environment, the build folder's test key) is installed in a temporary self-updating
// prefix; the local HTTPS test server offers this build's version, signed with that key, on both
// sources. The page shows "A new version is ready"; its "Restart to update" ends the application
// and starts the new version through PREFIX/bin, and PREFIX/bin/twick reports the new version.
// Build first with `cmake --build <dir> --target updatetest`.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { appEnv, appUnderTest, endAndRemove, processesOf, startXvfb } from "./support/real_app.mjs";
import { startWebDriver, until, WEBDRIVER } from "./support/webdriver.mjs";

const { root, bin, twick, skip: appSkip } = appUnderTest();
const build = path.dirname(path.dirname(bin));
const testBin = path.join(build, "bin", "tarnwick-updatetest");
const key = path.join(build, "updatetest", "key.sec");
const skip =
  appSkip ||
  (!fs.existsSync(WEBDRIVER)
    ? `missing ${WEBDRIVER}`
    : !fs.existsSync(testBin) || !fs.existsSync(key)
      ? `no ${testBin} or ${key} (build the updatetest target)`
      : false);
const artifacts = path.join(root, "e2e", "artifacts");

const run = (cmd, args, opts = {}) => {
  const r = spawnSync(cmd, args, { encoding: "utf8", ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stdout}${r.stderr}`);
  return r.stdout;
};

/** A self-updating prefix with the test build installed as 0.0.1, laid out as scripts/install.sh does. */
function installTestBuild(prefix) {
  const v = path.join(prefix, "lib/tarnwick/versions/0.0.1/bin");
  fs.mkdirSync(v, { recursive: true });
  fs.copyFileSync(testBin, path.join(v, "tarnwick"));
  fs.copyFileSync(twick, path.join(v, "twick"));
  for (const p of ["tarnwick", "twick"]) fs.chmodSync(path.join(v, p), 0o755);
  fs.symlinkSync("versions/0.0.1", path.join(prefix, "lib/tarnwick/current"));
  fs.mkdirSync(path.join(prefix, "bin"));
  for (const p of ["tarnwick", "twick"]) fs.symlinkSync(`../lib/tarnwick/current/bin/${p}`, path.join(prefix, "bin", p));
}

/** Starts the HTTPS test server in `dir`; resolves to {proc, ports, ca}. */
async function startServer(dir) {
  const proc = spawn("python3", [path.join(root, "testdata/update/https_server.py"), "--root", dir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.split("\n")[0]);
    });
    proc.on("exit", () => reject(new Error("the HTTPS server ended")));
  });
  const [ready, mirror, github, ca] = line.split(" ");
  assert.equal(ready, "READY", line);
  return { proc, ports: [Number(mirror), Number(github)], ca };
}

describe("update end to end", { skip }, () => {
  let xvfb;
  let driver;
  let session;
  let home;
  let work;
  let server;

  const wd = (...a) => driver.wd(...a);
  const page = (body) =>
    wd("POST", `/session/${session}/execute/sync`, { script: body, args: [] });

  before(async () => {
    work = fs.mkdtempSync(path.join(tmpdir(), "tw-update-e2e-"));
    home = path.join(work, "home");
    fs.mkdirSync(home);
  });

  after(async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver?.stop();
    server?.proc.stdin.end();
    xvfb?.proc.kill();
    await endAndRemove({ homes: [home] });
    fs.rmSync(work, { recursive: true, force: true });
  });

  it("installs the offered version, announces it, and restarts into it through the prefix", async () => {
    const prefix = path.join(work, "prefix");
    installTestBuild(prefix);
    const version = run(twick, ["--version"]).trim().split(/\s+/).at(-1);
    assert.notEqual(version, "0.0.1");

    // The payload: this build's programs, signed with the build folder's test key.
    const srv = path.join(work, "srv");
    const stage = path.join(work, "stage");
    fs.mkdirSync(path.join(stage, "bin"), { recursive: true });
    fs.mkdirSync(path.join(stage, "share"), { recursive: true });
    fs.copyFileSync(bin, path.join(stage, "bin/tarnwick"));
    fs.copyFileSync(twick, path.join(stage, "bin/twick"));
    fs.writeFileSync(path.join(stage, "share/README"), `Tarnwick ${version}\n`);
    fs.mkdirSync(srv);
    const name = `Tarnwick-${version}-linux-x86_64.tar.gz`;
    const archive = path.join(srv, name);
    run("tar", ["-C", stage, "--owner=0", "--group=0", "-czf", archive, "bin", "share"]);
    run("minisign", ["-S", "-s", key, "-m", archive, "-t", `tarnwick ${version} linux-x86_64`, "-x", `${archive}.minisig`]);
    const minisig = fs.readFileSync(`${archive}.minisig`, "utf8");
    const size = fs.statSync(archive).size;

    fs.writeFileSync(path.join(srv, "routes.json"), "{}");
    server = await startServer(srv);
    const url = (i, p) => `https://127.0.0.1:${server.ports[i]}${p}`;
    const routes = {};
    for (const [i, source] of ["mirror", "github"].entries()) {
      const manifest = { version, "linux-x86_64": { url: url(i, `/${name}`), size, minisig } };
      routes[source] = {
        "/probe": { body: "ok" },
        "/latest-v2.json": { body: JSON.stringify(manifest) },
        [`/${name}`]: { file: name },
      };
    }
    fs.writeFileSync(path.join(srv, "routes.json"), JSON.stringify(routes));

    xvfb = await startXvfb();
    const env = {
      ...appEnv(home, xvfb.display),
      TW_UPDATETEST_MIRROR: url(0, "/latest-v2.json"),
      TW_UPDATETEST_GITHUB: url(1, "/latest-v2.json"),
      TW_UPDATETEST_CA: server.ca,
    };
    driver = await startWebDriver(env);
    const created = await wd("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: path.join(prefix, "bin/tarnwick"), args: ["--automation"] } },
      },
    });
    session = created.sessionId;

    // The page asks at start; the attempt installs the new version and the notice says so.
    const notice = await until(
      "the ready notice",
      () => page(`return document.body.innerText.includes("A new version is ready") ? document.body.innerText : null;`),
      60_000,
    );
    assert.match(notice, /Restart to update/);
    assert.equal(fs.readlinkSync(path.join(prefix, "lib/tarnwick/current")), `versions/${version}`);
    assert.ok(fs.existsSync(path.join(prefix, "lib/tarnwick/versions/0.0.1/bin/tarnwick")), "the old version stays");
    const requests = fs.readFileSync(path.join(srv, "requests.log"), "utf8").split("\n");
    assert.equal(requests.filter((l) => l.endsWith(` GET /${name}`)).length, 1, requests.join("\n"));
    const shot = await wd("GET", `/session/${session}/screenshot`);
    fs.mkdirSync(artifacts, { recursive: true });
    fs.writeFileSync(path.join(artifacts, "update-ready.png"), Buffer.from(shot, "base64"));

    // "Restart to update": the application ends and the version `current` names starts.
    const oldPids = processesOf(home);
    await page(
      `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === "Restart to update");
       if (!b) throw new Error("no restart button");
       setTimeout(() => b.click(), 0);
       return true;`,
    );
    session = null;
    const newExe = path.join(prefix, "lib/tarnwick/versions", version, "bin/tarnwick");
    const exeOf = (pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`);
      } catch {
        return "";
      }
    };
    await until(
      "the new version to run",
      () => processesOf(home).some((pid) => !oldPids.includes(pid) && exeOf(pid) === newExe),
      30_000,
    );
    assert.equal(run(path.join(prefix, "bin/twick"), ["--version"]).trim(), `twick ${version}`);
    assert.equal(run(path.join(prefix, "bin/tarnwick"), ["--version"]).trim(), `tarnwick ${version}`);
  });
});
