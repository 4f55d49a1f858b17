"""The store's start-up transaction on the real paths of the sandbox.

Driven through tests/drivers/store_init (Init with the local file system and
web front adapters): a new database, a second start, older databases that the
patches bring to level 115, a level without a patch, a missing state directory
and the debug log.
"""
import hashlib
import json
import os
import pathlib
import shutil
import sqlite3
import stat

import pytest

from conftest import BUILD, run

DRIVER = BUILD / "tests" / "store_init"
STATE = pathlib.Path("/var/lib/vo-didize")
PASSWORD_FILE = STATE / "init_password"
KEY_FILE = STATE / "admin.key"
INCLUDES = pathlib.Path("/etc/apache2/includes")
ALIAS_FILE = INCLUDES / "000-qorn-alias.conf"

TABLES = sorted([
    "containers", "container_details", "events", "network_mappings", "settings", "users",
    "host_services", "whitelist_services", "container_whitelists", "whitelist_service_mappings",
    "did_routing", "resource_limits", "container_apps", "radius_servers", "radius_vsas", "api_keys",
])

SETTINGS = {
    "cpu_overprovision": "100.0", "memory_overprovision": "100.0", "session_timeout": "30",
    "version": "115", "auth_first_method": "local", "auth_second_method": "", "auth_third_method": "",
    "oidc_config_endpoint": "", "oidc_client_id": "", "oidc_client_secret": "",
    "oidc_redirect_url": "", "kcloak_authz": "no", "fqdn2": "",
}


def start(db, *args):
    return run([str(DRIVER), *args, str(db)])


def start_ok(db, *args):
    r = start(db, *args)
    assert r.returncode == 0, r.stderr
    return r


def rows(db, sql, args=()):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


def execute(db, *statements):
    c = sqlite3.connect(db)
    try:
        for s in statements:
            if isinstance(s, tuple):
                c.execute(*s)
            else:
                c.execute(s)
        c.commit()
    finally:
        c.close()


def settings(db):
    return dict(rows(db, "select name, value from settings"))


def dump(db):
    c = sqlite3.connect(db)
    try:
        out = [tuple(r) for r in c.execute("select type, name, sql from sqlite_master order by name")]
        for (t,) in c.execute("select name from sqlite_master where type = 'table' order by name").fetchall():
            out.append((t, sorted(map(repr, c.execute(f'select * from "{t}"').fetchall()))))
        return out
    finally:
        c.close()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def downgrade(db, level):
    """Takes a database made at level 115 back to what an older release left at `level`."""
    steps = {
        # What patch 113 as first shipped left (level 114) has no narrowed keys.
        114: ['alter table api_keys drop column "narrowed_to"'],
        113: ['alter table api_keys drop column "tenant"', 'alter table containers drop column "api_key_due"'],
        112: ['alter table containers drop column "api_key_name"'],
        111: ["delete from settings where name = 'fqdn2'"],
        110: ["delete from settings where name = 'kcloak_authz'"],
        109: ['alter table users drop column "is_auto_created"'],
        108: ["delete from settings where name like 'oidc_%'"],
        107: ["delete from settings where name like 'auth_%'"],
        105: ["drop table api_keys"],
        104: ["drop table radius_servers", "drop table radius_vsas"],
    }
    statements = []
    for patch in sorted(steps, reverse=True):
        if patch >= level:
            statements += steps[patch]
    statements.append(("update settings set value = ? where name = 'version'", (str(level),)))
    execute(db, *statements)


@pytest.fixture
def db(fresh_state, tmp_path):
    if ALIAS_FILE.exists():
        ALIAS_FILE.unlink()
    return tmp_path / "vo.db"


def test_new_database_gets_schema_seeds_password_file_and_key(db):
    start_ok(db)

    assert [n for (n,) in rows(db, "select name from sqlite_master where type = 'table' order by name")] == TABLES
    assert rows(db, "select name, tbl_name from sqlite_master where type = 'index' and sql != '' order by name") == [
        ("containers_name", "containers"), ("events_type", "events")]
    assert settings(db) == SETTINGS

    assert mode(db) == 0o600
    assert mode(PASSWORD_FILE) == 0o600
    text = PASSWORD_FILE.read_text()
    assert len(text) == 17 and text.endswith("\n")
    password = text[:16]
    users = rows(db, "select username, displayname, password, last_login, is_system_owner, is_auto_created,"
                     " email from users")
    assert users == [("admin", "admin", hashlib.sha256(password.encode()).hexdigest(), 0, 1, 0, "")]

    assert sorted(rows(db, "select name, internal_port, builtin, container from whitelist_services")) == [
        ("AMI", 5038, 1, ""), ("SIP", 5060, 1, ""), ("SSH", 22, 1, ""), ("Web", 0, 1, "")]
    assert sorted(rows(db, "select name, description, memory_type, cpu, diskspace, memory from resource_limits")) == [
        ("L", "Up to 50 Extensions", "hard", 2.0, 5.0, 1.0),
        ("M", "Up to 30 Extensions", "hard", 1.0, 4.0, 0.75),
        ("S", "Up to 10 Extensions", "hard", 0.8, 4.0, 0.75)]
    ids = [r[0] for r in rows(db, "select uuid from users union all select uuid from whitelist_services"
                                  " union all select uuid from resource_limits")]
    assert len(set(ids)) == 8 and all(len(i) == 36 and i.count("-") == 4 for i in ids)

    assert mode(KEY_FILE) == 0o600 and KEY_FILE.stat().st_size == 32
    # An empty second host domain: the includes directory exists, the alias file does not.
    assert INCLUDES.is_dir() and not ALIAS_FILE.exists()


def test_second_start_changes_nothing(db):
    start_ok(db)
    before = dump(db)
    password, key = PASSWORD_FILE.read_bytes(), KEY_FILE.read_bytes()
    start_ok(db)
    assert dump(db) == before
    assert PASSWORD_FILE.read_bytes() == password
    assert KEY_FILE.read_bytes() == key


def test_existing_database_without_key_gets_one(db):
    start_ok(db)
    KEY_FILE.unlink()
    start_ok(db)
    assert mode(KEY_FILE) == 0o600 and KEY_FILE.stat().st_size == 32


def test_second_host_domain_writes_the_alias_file(db):
    start_ok(db)
    execute(db, "update settings set value = 'pbx.example.net' where name = 'fqdn2'")
    start_ok(db)
    assert ALIAS_FILE.read_text() == "ServerAlias pbx.example.net\n"
    assert mode(ALIAS_FILE) == 0o644
    execute(db, "update settings set value = '' where name = 'fqdn2'")
    start_ok(db)
    assert not ALIAS_FILE.exists()


def test_second_host_domain_that_would_change_the_config_stops_start_up(db):
    start_ok(db)
    execute(db, "update settings set value = 'a.example' || char(10) || 'Include /tmp/x' where name = 'fqdn2'")
    r = start(db)
    assert r.returncode == 2
    assert not ALIAS_FILE.exists()


def test_level_103_events_get_user_names(db):
    start_ok(db)
    downgrade(db, 103)
    (admin_id,) = rows(db, "select uuid from users")[0]
    carol = "c0ffee00-0000-0000-0000-000000000003"
    ev = "insert into events(id, type, timestamp, data, user, remote_address) values (?, ?, 0, ?, ?, '')"
    execute(db,
            ("insert into users(uuid, username, password) values (?, 'carol', 'x')", (carol,)),
            (ev, (1, "container-created", "{}", admin_id)),
            (ev, (2, "reseller-removed", json.dumps({"uuid": "dead-0001", "name": "bob"}), admin_id)),
            (ev, (3, "container-started", "null", "dead-0001")),
            (ev, (4, "container-started", "null", carol)),
            (ev, (5, "container-started", "null", "unknown-id")))
    assert settings(db)["version"] == "103"
    start_ok(db)
    assert rows(db, "select id, user from events order by id") == [
        (1, "admin"), (2, "admin"), (3, "bob"), (4, "carol"), (5, "unknown-id")]
    assert settings(db) == SETTINGS
    assert [n for (n,) in rows(db, "select name from sqlite_master where type = 'table' order by name")] == TABLES
    assert rows(db, "select is_auto_created from users where username = 'carol'") == [(0,)]


def test_level_107_with_a_radius_server_selects_radius(db):
    start_ok(db)
    downgrade(db, 107)
    execute(db, "insert into radius_servers values (0, 'r1', '127.0.0.1:1812', 'secret', '')")
    start_ok(db)
    s = settings(db)
    assert s["version"] == "115"
    assert s["auth_first_method"] == "local"
    assert s["auth_second_method"] == "radius"
    assert s["auth_third_method"] == ""


@pytest.mark.parametrize("level", ["abc", "99"])
def test_level_without_a_patch_runs_nothing(db, level):
    start_ok(db)
    execute(db, "delete from settings where name = 'kcloak_authz'",
            ("update settings set value = ? where name = 'version'", (level,)))
    before = dump(db)
    start_ok(db)
    assert dump(db) == before
    assert settings(db)["version"] == level


def test_missing_state_directory_stops_start_up_and_leaves_no_table(db):
    shutil.rmtree(STATE)
    try:
        r = start(db)
        assert r.returncode == 2
        assert "/var/lib/vo-didize/" in r.stderr and "no such file or directory" in r.stderr
        assert rows(db, "select name from sqlite_master") == []
    finally:
        STATE.mkdir(parents=True, exist_ok=True)


def test_debug_log_shows_statements_but_not_the_password_or_its_hash(db):
    r = start_ok(db, "--debug")
    password = PASSWORD_FILE.read_text()[:16]
    digest = hashlib.sha256(password.encode()).hexdigest()
    assert 'db.exec(create table "containers"' in r.stderr
    assert "db.exec(insert into users(" in r.stderr
    assert "db.query(select 1 from sqlite_master where tbl_name = ? and sql != '', [settings])" in r.stderr
    assert password not in r.stderr and password not in r.stdout
    assert digest not in r.stderr and digest not in r.stdout
    assert KEY_FILE.read_bytes().hex() not in r.stderr
