#!/usr/bin/env python3
"""Checks the deploy manifests: each file parses as YAML and carries what its
kind needs to run the plugin (a DaemonSet) or to use a device (a Pod).

usage: check_manifests.py DAEMONSET_YAML POD_YAML
Prints one line per problem and exits 1 if there is any.
"""

import sys

import yaml

RESOURCE = "zor.example.com/zor"
PLUGIN_DIRECTORY = "/var/lib/kubelet/device-plugins"


def dig(node, *path):
    """The value at `path` (keys and list indexes) in `node`, or None."""
    for step in path:
        try:
            node = node[step]
        except (KeyError, IndexError, TypeError):
            return None
    return node


def load(path, kind, problems):
    with open(path, encoding="utf-8") as stream:
        documents = [d for d in yaml.safe_load_all(stream) if d is not None]
    found = [d for d in documents if isinstance(d, dict) and d.get("kind") == kind]
    if len(found) != 1:
        problems.append(f"{path}: expected one {kind}, found {len(found)}")
        return None
    return found[0]


def require(problems, where, condition, what):
    if not condition:
        problems.append(f"{where}: {what}")


def check_daemon_set(path, problems):
    daemon_set = load(path, "DaemonSet", problems)
    if daemon_set is None:
        return
    where = f"{path}: DaemonSet"
    require(problems, where, daemon_set.get("apiVersion") == "apps/v1", "apiVersion is not apps/v1")
    require(problems, where, dig(daemon_set, "metadata", "name"), "no metadata.name")
    selector = dig(daemon_set, "spec", "selector", "matchLabels") or {}
    labels = dig(daemon_set, "spec", "template", "metadata", "labels") or {}
    require(problems, where, selector and all(labels.get(k) == v for k, v in selector.items()),
            "spec.selector.matchLabels does not select the template's labels")
    pod = dig(daemon_set, "spec", "template", "spec") or {}
    containers = pod.get("containers") or []
    require(problems, where, len(containers) == 1, "expected one container")
    if not containers:
        return
    container = containers[0]
    require(problems, where, container.get("image"), "the container has no image")
    command = (container.get("command") or []) + (container.get("args") or [])
    require(problems, where, any(str(word).endswith("zor-device-plugin") for word in command),
            "the container does not run zor-device-plugin")
    require(problems, where, f"--resource-name={RESOURCE}" in command, f"the resource name is not {RESOURCE}")
    require(problems, where, dig(container, "securityContext", "privileged") is True, "the container is not privileged")
    volumes = {v.get("name"): dig(v, "hostPath", "path") for v in pod.get("volumes") or []}
    mounts = {m.get("mountPath"): m.get("name") for m in container.get("volumeMounts") or []}
    for host_path in ("/dev", PLUGIN_DIRECTORY):
        require(problems, where, volumes.get(mounts.get(host_path)) == host_path,
                f"the host's {host_path} is not mounted at {host_path}")


def check_pod(path, problems):
    pod = load(path, "Pod", problems)
    if pod is None:
        return
    where = f"{path}: Pod"
    require(problems, where, pod.get("apiVersion") == "v1", "apiVersion is not v1")
    require(problems, where, dig(pod, "metadata", "name"), "no metadata.name")
    containers = dig(pod, "spec", "containers") or []
    require(problems, where, len(containers) == 1, "expected one container")
    if not containers:
        return
    container = containers[0]
    require(problems, where, container.get("image"), "the container has no image")
    require(problems, where, str(dig(container, "resources", "limits", RESOURCE)) == "1",
            f"the container does not ask for one {RESOURCE}")
    command = [str(word) for word in (container.get("command") or []) + (container.get("args") or [])]
    require(problems, where, command[:2] == ["zor", "run"], "the container does not run `zor run`")
    require(problems, where, "--device" not in command and "--emulate" not in command,
            "`zor run` must take the device the kubelet hands over (ZOR_DEVICE)")


def main(arguments):
    if len(arguments) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    problems = []
    check_daemon_set(arguments[0], problems)
    check_pod(arguments[1], problems)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
