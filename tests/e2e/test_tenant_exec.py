"""Commands inside tenant containers over LXD's exec API, and the tenant facts
they read, against the sandbox's LXD and the tenant test images."""
import base64
import subprocess

import pytest

from lxd_support import lxd  # noqa: F401  (fixture)
from tenant_support import DEBIAN, drive, serial_of, tenant_images, tenants  # noqa: F401  (fixtures)
from lxd_support import IMAGE

CAP = 5242880


def exec_(drive, name, *command):
    return drive.ok("exec", name, *command)


def test_each_output_stream_keeps_exactly_its_first_5_mib(tenants, drive):
    name = tenants.make("bigout")
    six_mib = "head -c 6291456 /dev/zero | tr '\\0' a"
    r = exec_(drive, name, "sh", "-c", six_mib)
    assert r == {"code": 0, "output": "a" * CAP, "error": None}
    # Both streams at once, neither blocking the other.
    r = exec_(drive, name, "sh", "-c", f"({six_mib}) >&2 & {six_mib}; wait; exit 4")
    assert r["code"] == 4 and r["output"] == ""
    assert r["error"] == "a" * CAP


def test_standard_error_is_an_error_whatever_the_code_and_is_audited(tenants, drive):
    name = tenants.make("errs")
    r = exec_(drive, name, "sh", "-c", "echo out; echo 'W: careful' >&2")
    assert r == {"code": 0, "output": "", "error": "W: careful\n"}
    r = exec_(drive, name, "sh", "-c", "echo nope >&2; exit 3")
    assert r["code"] == 3 and r["error"] == "nope\n"
    r = exec_(drive, name, "sh", "-c", "printf 'one\\ntwo' >&2")
    assert r["error"] == "one\ntwo"
    audits = [rec for rec in drive.records() if rec.get("event") == "exec_command"]
    assert len(audits) == 3
    first = audits[0]
    assert first["level"] == "ERROR" and first["msg"] == ""
    assert list(first)[3:] == ["category", "event", "error", "container", "command"]
    assert first["category"] == "LXC" and first["container"] == name
    assert first["command"] == "sh -c echo out; echo 'W: careful' >&2"
    # The tenant's text is escaped in the record, but for its final line end:
    # every detail ends with one line break.
    assert first["error"] == ("Error while executing command 'sh -c echo out; echo 'W: careful' >&2' "
                              f"in container '{name}' - W: careful\n")
    assert audits[2]["error"].endswith(" - one\\ntwo\n")


def test_a_non_zero_exit_without_standard_error_is_no_error(tenants, drive):
    name = tenants.make("exit1")
    assert exec_(drive, name, "sh", "-c", "printf '12\\n\\n'; exit 1") == {"code": 1, "output": "12\n", "error": None}
    # Standard input is closed at once: cat ends at once.
    assert exec_(drive, name, "cat") == {"code": 0, "output": "", "error": None}
    assert not [rec for rec in drive.records() if rec.get("event") == "exec_command"]


def test_failures_of_lxd_give_minus_one_and_their_audit_text(tenants, drive):
    name = tenants.make("fails")
    r = exec_(drive, name, "no-such-program")
    assert r == {"code": -1, "output": "", "error": "Command not found"}
    drive.ok("stop", name)
    r = exec_(drive, name, "true")
    assert r == {"code": -1, "output": "", "error": "Instance is not running"}
    details = [rec["error"].split(" - ", 1)[1] for rec in drive.records() if rec.get("event") == "exec_command"]
    assert details == ["Error waiting for operation: Command not found\n",
                       "Error executing command: Instance is not running\n"]


def facts(drive, name):
    return {op: drive.ok(op, name) for op in
            ("system-name", "serial", "version", "extensions", "va-minutes", "local-auth")} | {
        "metric": drive.ok("metric", name, "calls")}


def test_facts_of_a_good_tenant(tenants, drive):
    name = tenants.make("good")
    tenants.script(name, "trelk-metric-calls", out="17\n")
    assert facts(drive, name) == {"system-name": "Acme Corp", "serial": serial_of(tenants.lxd, name),
                                  "version": "6.2.1", "extensions": 12, "va-minutes": 2, "local-auth": True,
                                  "metric": 17}
    assert ["trelk", "metric", "calls"] in tenants.calls(name)
    assert ["mysql", "drevane", "-BNe", "select count(1) from drev_extensions"] in tenants.calls(name)
    assert ["curl", "-s", "-X", "POST", "http://127.0.0.1:8089/license-status"] in tenants.calls(name)


@pytest.mark.parametrize("case", ["plain busybox", "stopped", "odd answers"])
def test_facts_of_a_broken_tenant_are_empty_zero_and_local_auth(tenants, drive, case):
    name = tenants.make("broken", image=IMAGE if case == "plain busybox" else DEBIAN,
                        start=case != "stopped")
    expected = {"system-name": "", "serial": "", "version": "", "extensions": 0, "va-minutes": 0,
                "local-auth": True, "metric": 0}
    if case == "odd answers":
        tenants.script(name, "mysql", out="12\n\n")
        tenants.script(name, "trelk-metric-calls", out="many")
        tenants.script(name, "curl", out='{"licenses":[{"used_seconds":"59"}]}')
        tenants.script(name, "trelk-system-name", err="trelk: no database\n", code=0)
        tenants.sh(name, "rm /etc/qorn/serial /etc/qorn/qorn-version; : >/etc/qorn/auth.conf")
        expected["local-auth"] = False  # an empty file names no method
    assert facts(drive, name) == expected


def test_set_system_name_starts_the_tenant_and_says_customer(tenants, drive):
    name = tenants.make("sysname", start=False)
    drive.ok("set-system-name", name, "Beta Ltd")
    assert tenants.file(name, "/etc/qorn/system-name")[0] == "Beta Ltd"
    tenants.script(name, "trelk-set-system-name", err="System name too long for this System\n", code=1)
    out = drive("set-system-name", name, "x" * 80)
    assert out["error"] == "Customer name too long for this Customer\n"
    out = drive("set-system-name", name, "--help")
    assert out["error"] and "system name" in out["error"]
    assert not [c for c in tenants.calls(name) if "--help" in c]


def decrypt(text, key_name):
    raw = base64.b64decode(text, validate=True)
    key = (key_name.encode() * 32)[:32]
    r = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", raw[:16].hex()],
                       input=raw[16:], capture_output=True, check=True)
    return r.stdout.decode()


def test_the_api_key_file_decrypts_under_the_serial_and_only_root_reads_it(tenants, drive):
    name = tenants.make("keyed")
    serial, key = "QZ-1234-5678", "k3y-Secret-Value-0123456789abcdef"
    tenants.sh(name, "rm -f /etc/qorn/qz.conf")
    drive.ok("push-key", name, serial, key)
    content, meta = tenants.file(name, "/etc/qorn/qz.conf")
    assert not content.endswith("\n")
    assert decrypt(content, serial) == key
    assert meta == "0 0 600"
    # An existing file keeps its owner and mode and gets the new content.
    tenants.sh(name, "chown 5:5 /etc/qorn/qz.conf && chmod 640 /etc/qorn/qz.conf")
    drive.ok("push-key", name, "abc", key + "2")
    content, meta = tenants.file(name, "/etc/qorn/qz.conf")
    assert decrypt(content, "abc") == key + "2" and meta == "5 5 640"
    assert drive("push-key", name, "", key)["error"]
    logs = drive.log_path.read_text() if drive.log_path.exists() else ""
    assert key not in logs and key not in drive.stderr


def test_the_proxy_file_has_its_exact_text(tenants, drive):
    name = tenants.make("proxied")
    drive.ok("proxy-cfg", name, "voice.example.com")
    content, meta = tenants.file(name, "/etc/asterisk/drevane/sip__35-1-proxycfg.conf")
    assert content == ("[general](+)\noutboundproxy=[10.199.0.1],force\n"
                       f"fromdomain={name}.voice.example.com\n[proxy-cfg](!)\n")
    assert meta == "0 0 644"
    assert drive("proxy-cfg", "nosuch", "x")["error"].startswith("PushFile: failed to push file to container: ")


API = "/usr/share/drevane/scripts/api_get"


def provision_calls(tenants, name):
    return [c for c in tenants.calls(name) if c[0] in ("api_get", "apply_config")]


@pytest.mark.parametrize("host_id, profile_id, host_text, profile_text", [
    (7, 3, "7", "3"),
    (12345678, 1000000, "1.2345678e+07", "1e+06"),
    ('"h-1"', 123456, "h-1", "123456"),
])
def test_provisioning_host_with_both_look_ups(tenants, drive, host_id, profile_id, host_text, profile_text):
    name = tenants.make("prov")
    tenants.script(name, "api_get-find_endpoint_host", out=f'  [{{"host_id":{host_id}}}]\n')
    tenants.script(name, "api_get-find_device_profile", out=f'[{{"profile_id":{profile_id}}}]')
    drive.ok("provision", name, "voice.example.com")
    assert provision_calls(tenants, name) == [
        ["api_get", "find_endpoint_host", "-s", "default=1", "-s", "label=Default"],
        ["api_get", "modify_endpoint_host", host_text, "-s", f"hostname={name}.voice.example.com"],
        ["api_get", "find_device_profile", "-s", "default=1", "-s", "technology=cloudphone"],
        ["api_get", "modify_device_profile", profile_text, "-s", f"external_hostname={name}.voice.example.com"],
        ["apply_config"]]
    assert "Warning" not in drive.stderr


def test_provisioning_host_with_a_look_up_missing_warns_and_does_not_apply(tenants, drive, tmp_path):
    name = tenants.make("noprov")
    tenants.script(name, "api_get-find_device_profile", err="no profiles\nforged line", code=1)
    drive.ok("provision", name, "second.example.net")
    calls = provision_calls(tenants, name)
    assert calls[1] == ["api_get", "modify_endpoint_host", "7", "-s", f"hostname={name}.second.example.net"]
    assert [c[1] for c in calls if c[0] == "api_get"] == [
        "find_endpoint_host", "modify_endpoint_host", "find_device_profile"]
    assert ["apply_config"] not in calls
    warnings = [line for line in drive.stderr.splitlines() if "Warning" in line]
    assert len(warnings) == 1
    assert warnings[0].endswith(
        f"Warning: error executing '{API} find_device_profile -s default=1 -s technology=cloudphone' "
        f"in container '{name}': no profiles\\nforged line")
    # An answer that is not JSON.
    tenants.script(name, "api_get-find_endpoint_host", out="<html>\n")
    drive.ok("provision", name, "x.test")
    assert drive.stderr.splitlines()[-1].endswith(
        f"Warning: running '{API} find_endpoint_host -s default=1 -s label=Default' "
        f"in container '{name}' returned error: <html>")


METRICS = ("calls", "rooms")


def single_facts(drive, name):
    return {"system-name": drive.ok("system-name", name), "serial": drive.ok("serial", name),
            "version": drive.ok("version", name), "extensions": drive.ok("extensions", name),
            "metrics": [drive.ok("metric", name, m) for m in METRICS], "va-minutes": drive.ok("va-minutes", name)}


def audits_of(drive, run):
    """The exec audit records that `run` wrote, without their times."""
    before = len(drive.records())
    result = run()
    records = [{k: v for k, v in rec.items() if k in ("level", "error", "container", "command")}
               for rec in drive.records()[before:] if rec.get("event") == "exec_command"]
    return result, records


# Each state is set on the tenant after the one before (the stand-ins' answers,
# see tests/images/tenant/usr/lib/standin.sh), then read both ways.
FACT_STATES = [
    ("good", [("sh", "printf QZ-1234-5678 >/etc/qorn/serial")],
     {"system-name": "Acme Corp", "serial": "QZ-1234-5678", "version": "6.2.1", "extensions": 12,
      "metrics": [17, 0], "va-minutes": 2}),
    ("odd answers", [("script", "mysql", {"out": "12\n\n"}), ("script", "trelk-metric-calls", {"out": "many"}),
                     ("script", "curl", {"out": '{"licenses":[{"used_seconds":"59"}]}'}),
                     ("script", "trelk-system-name", {"err": "trelk: no database\n", "code": 0}),
                     ("sh", "rm /etc/qorn/serial; printf '6.3\\n\\n' >/etc/qorn/qorn-version")],
     {"system-name": "", "serial": "", "version": "6.3\n", "extensions": 0, "metrics": [0, 0], "va-minutes": 0}),
    # Codes LXD reads as a failed exec (127, 126), a code it does not (1), no
    # final line end, a stand-in missing, and an answer that looks like the
    # batch's own marker lines.
    ("failures", [("script", "trelk-metric-calls", {"out": "7\n", "code": 127}),
                  ("script", "trelk-metric-rooms", {"out": "9", "code": 1}),
                  ("script", "trelk-system-name", {"out": "Beta\nvo-fact-x 0\n", "err": "", "code": 126}),
                  ("script", "curl", {"out": '{"licenses":[{"used_seconds":125}]}\n', "code": 0}),
                  ("sh", "rm /usr/bin/mysql; rm -f /etc/standins/trelk-system-name.err; printf QZ-9 >/etc/qorn/serial")],
     {"system-name": "", "serial": "QZ-9", "version": "6.3\n", "extensions": 0, "metrics": [0, 9], "va-minutes": 2}),
    ("marker-like output", [("script", "trelk-system-name", {"out": "Gamma\n\nvo-fact-abc 0\n", "code": 0}),
                            ("script", "trelk-metric-calls", {"out": "3\n", "code": 0})],
     {"system-name": "Gamma\n\nvo-fact-abc 0", "serial": "QZ-9", "version": "6.3\n", "extensions": 0,
      "metrics": [3, 9], "va-minutes": 2}),
]


def test_the_facts_read_by_one_command_are_the_facts_read_one_by_one(tenants, drive):
    name = tenants.make("facts")
    tenants.script(name, "trelk-metric-calls", out="17\n")
    for state, steps, expected in FACT_STATES:
        for kind, *args in steps:
            if kind == "sh":
                tenants.sh(name, args[0])
            else:
                tenants.script(name, args[0], **args[1])
        one_by_one, single_audits = audits_of(drive, lambda: single_facts(drive, name))
        together, batch_audits = audits_of(drive, lambda: drive.ok("facts", name, "va", *METRICS))
        assert one_by_one == expected, state
        assert together == one_by_one, state
        # The same records of the failed commands, in the same order.
        assert batch_audits == single_audits, state
    # Without the usage reads, and for a tenant that is not running.
    assert drive.ok("facts", name, "no-va") == dict(FACT_STATES[-1][2], metrics=[], **{"va-minutes": 0})
    drive.ok("stop", name)
    stopped, audits = audits_of(drive, lambda: drive.ok("facts", name, "va", *METRICS))
    assert stopped == {"system-name": "", "serial": "", "version": "", "extensions": 0, "metrics": [0, 0],
                       "va-minutes": 0}
    assert [a["command"] for a in audits] == [" ".join(c) for c in (
        ["trelk", "system-name"], ["cat", "/etc/qorn/serial"], ["cat", "/etc/qorn/qorn-version"],
        ["mysql", "drevane", "-BNe", "select count(1) from drev_extensions"], ["trelk", "metric", "calls"],
        ["trelk", "metric", "rooms"], ["curl", "-s", "-X", "POST", "http://127.0.0.1:8089/license-status"])]
