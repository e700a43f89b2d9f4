"""The remote configuration document: default publication, decoding and reloads."""

from conftest import env, remote_config, wait_until


def test_empty_centre_gets_the_default_document(make_service, nacos, fake_monitoring):
    nacos.delete("quor-monitor")
    svc = make_service(fake_monitoring.port,
                       "default_remote:\n  psql_password: 'p#ss: word'\n  redis_password: r-secret\n").start()
    assert svc.proc.wait(timeout=60) == 255  # the default database is not reachable here
    stdout, _ = svc.output()
    assert stdout.startswith("未找到配置，发布默认配置\nyaml config published successfully: true")
    doc = nacos.get_config("quor-monitor")
    assert doc.startswith("\nlog:\n  level: debug\n  driver: file  #可选stdout和file。")
    assert not doc.endswith("\n")
    assert '  password: "p#ss: word"\n' in doc and '  password: "r-secret"\n' in doc
    assert "  dialTimeout: 5s #redis连接超时时间.默认5s" in doc
    log = svc.log()  # logging follows the default document: debug level, file driver
    assert 'level=debug msg="log init"' in log
    assert 'level=error msg="db init failed, please check the config file: ' in log
    assert "p#ss" not in log


def test_undecodable_remote_document_stops_the_start(make_service, nacos, fake_monitoring):
    nacos.publish("quor-monitor", "log: [broken\n")
    svc = make_service(fake_monitoring.port).start()
    assert svc.proc.wait(timeout=30) == 255
    _, stderr = svc.output()
    assert "nacos init failed,exit...:解析nacos yaml配置失败: yaml: line" in stderr


def test_changes_apply_in_order_and_stop_at_the_first_failure(make_service, nacos, database, fake_monitoring):
    nacos.publish("quor-monitor", remote_config(database, level="debug"))
    svc = make_service(fake_monitoring.port).start().wait_serving()

    nacos.publish("quor-monitor", remote_config(database, level="trace"))
    wait_until(lambda: "log config hot-reload success" in svc.log())
    wait_until(lambda: "远程yaml加载更新成功" in svc.log())
    assert "postgresql db config hot-reload success" not in svc.log()
    assert "redis db config hot-reload success" not in svc.log()

    broken_db = "  db_addr: 127.0.0.1\n  port: \"1\"\n  user_name: x\n  password: hidden-pw\n  data_base: none\n"
    other_redis = (f"  deploy_mode: standalone\n  host: \"{env('QPM_TEST_REDIS')}\"\n  password: "
                   f"\"{env('QPM_TEST_REDIS_PASSWORD')}\"\n  defaultDB: 3\n  dialTimeout: 5s\n")
    nacos.publish("quor-monitor", remote_config(database, level="trace", psql_server=broken_db,
                                                redis_server=other_redis))
    wait_until(lambda: "postgresql 加载更新失败: " in svc.log())

    nacos.publish("quor-monitor", "log: [broken")
    wait_until(lambda: 'level=error msg="配置更新解析失败: yaml: line' in svc.log())
    # Reloads run one after another: the one that failed on the database was over by now.
    log = svc.log()
    assert "redis db config hot-reload success" not in log
    assert "hidden-pw" not in log
    assert svc.stop() == 0
