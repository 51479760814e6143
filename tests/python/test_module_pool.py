"""The connection_pool object: the switch, the settings per pool id with their checks, the objects
made by calling its types, and the interpreter's exit and fork with pooling on."""

import os
import subprocess
import sys

import pytest

import travo

pool = travo.connection_pool


@pytest.fixture(autouse=True)
def fresh_settings():
    """Every test starts and ends with pooling off and the default settings of the ids it uses."""
    def reset():
        pool.enabled = False
        for pool_id in (0, 5, -7, 2**31 - 1, -2**31):
            p = pool[pool_id]
            p.min_size, p.max_size, p.lifetime, p.validate = 0, 100, 0, False
    reset()
    yield
    reset()


def test_defaults_after_import():
    assert pool.enabled is False
    assert (pool.id, pool.min_size, pool.max_size, pool.lifetime, pool.validate) == \
        (0, 0, 100, 0, False)
    assert repr(pool).endswith("; enabled=False, size = 0, max_connections = 100, "
                               "lifetime = 0, validate = False>")
    # An id nobody has set yet has the default settings too.
    p = pool[12345]
    assert (p.id, p.min_size, p.max_size, p.lifetime, p.validate) == (12345, 0, 100, 0, False)
    assert repr(p).startswith("<connection_pool object at ")
    assert repr(p).endswith("; size = 0, max_connections = 100, lifetime = 0>")


def test_enabled_switches_pooling_on_and_off():
    pool.enabled = True
    assert pool.enabled is True
    assert "enabled=True" in repr(pool)
    pool.enabled = True  # the current value again changes nothing
    assert pool.enabled is True
    pool.enabled = False
    assert pool.enabled is False
    assert "enabled=False" in repr(pool)


def test_settings_of_an_id_are_shared_by_every_view_of_it():
    first = pool[5]
    first.max_size = 2
    assert pool[5].max_size == 2 and first.max_size == 2
    pool[5].min_size, pool[5].lifetime, pool[5].validate = 1, 1000, True
    assert (first.min_size, first.lifetime, first.validate) == (1, 1000, True)
    assert repr(pool[5]).endswith("; size = 1, max_connections = 2, lifetime = 1000>")
    # Other ids, pool id 0 among them, keep theirs.
    assert (pool.min_size, pool.max_size, pool.lifetime, pool.validate) == (0, 100, 0, False)
    # The object itself and connection_pool[0] are pool id 0.
    pool.max_size = 7
    assert pool[0].max_size == 7
    pool[0].validate = True
    assert pool.validate is True
    assert repr(pool).endswith("size = 0, max_connections = 7, lifetime = 0, validate = True>")


def test_sizes_are_not_checked_against_each_other():
    p = pool[5]
    p.min_size, p.max_size = 50, 3
    assert (p.min_size, p.max_size) == (50, 3)
    p.max_size = 0  # keeps no idle connection
    assert p.max_size == 0


@pytest.mark.parametrize("name, value, error, message", [
    ("min_size", -1, travo.OperationalError, "Invalid pool size"),
    ("max_size", -1, travo.OperationalError, "Invalid value"),
    ("lifetime", -1, travo.OperationalError, "Invalid connection lifetime"),
    # Values a signed 32-bit setting cannot hold are refused like negative ones.
    ("min_size", 2**31, travo.OperationalError, "Invalid pool size"),
    ("max_size", 2**64, travo.OperationalError, "Invalid value"),
    ("lifetime", -2**70, travo.OperationalError, "Invalid connection lifetime"),
    ("lifetime", 1.5, travo.ProgrammingError, "invalid param type"),
    ("min_size", True, travo.ProgrammingError, "invalid param type"),
    ("max_size", "3", travo.ProgrammingError, "invalid param type"),
    ("max_size", None, travo.ProgrammingError, "invalid param type"),
    ("validate", 1, travo.ProgrammingError, "invalid param type"),
    ("validate", None, travo.ProgrammingError, "invalid param type"),
])
@pytest.mark.parametrize("target", ["pooling object", "pool object"])
def test_refused_values_change_nothing(name, value, error, message, target):
    p = pool if target == "pooling object" else pool[5]
    before = getattr(p, name)
    with pytest.raises(error) as info:
        setattr(p, name, value)
    assert str(info.value) == message
    assert getattr(p, name) == before


def test_enabled_takes_only_a_bool():
    for value in (1, 0, "True", None):
        with pytest.raises(travo.ProgrammingError, match="^invalid param type$"):
            pool.enabled = value
    assert pool.enabled is False
    # Pool objects have no switch of their own.
    with pytest.raises(AttributeError):
        pool[5].enabled = True
    assert not hasattr(pool[5], "enabled")


def test_limits_of_the_range_are_accepted():
    p = pool[5]
    p.max_size = 2**31 - 1
    p.lifetime = 2**31 - 1
    p.min_size = 0
    assert (p.min_size, p.max_size, p.lifetime) == (0, 2**31 - 1, 2**31 - 1)


def test_attributes_cannot_be_deleted():
    for name in ("min_size", "max_size", "lifetime", "validate", "enabled"):
        with pytest.raises(TypeError, match=f"cannot delete the {name} attribute"):
            delattr(pool, name)
    with pytest.raises(AttributeError):
        del pool.id
    with pytest.raises(AttributeError):
        pool[3].id = 4


def test_pool_ids():
    # Any id of the signed 32-bit range, negative ones included, has its own settings.
    for pool_id in (-7, 2**31 - 1, -2**31):
        p = pool[pool_id]
        assert p.id == pool_id
        p.max_size = 3
    assert pool[-7].max_size == 3 and pool[5].max_size == 100
    # Beyond that range an id would alias another one.
    for pool_id in (2**31, -2**31 - 1, 2**32 + 5):
        with pytest.raises(OverflowError):
            pool[pool_id]
    with pytest.raises(TypeError):
        pool["5"]
    with pytest.raises(TypeError):
        pool[1.0]


def test_the_pooling_object_is_not_iterable():
    # Every integer is an id, so iteration or `in` would never end.
    with pytest.raises(TypeError):
        iter(pool)
    with pytest.raises(TypeError):
        5 in pool


def test_a_pool_object_outlives_the_expression_that_made_it():
    p = type(pool)()[4]  # its pooling object is referenced only by the pool object
    import gc
    gc.collect()
    p.max_size = 9
    assert p.max_size == 9 and p.id == 4


def test_another_pooling_object_has_settings_of_its_own():
    other = type(pool)()
    assert other is not pool
    other.enabled = True
    other.max_size = 1
    other[5].lifetime = 10
    assert pool.enabled is False and pool.max_size == 100 and pool[5].lifetime == 0
    assert other[5].lifetime == 10 and other.max_size == 1
    assert type(other[5]) is type(pool[5])
    assert type(other).__name__ == type(pool[5]).__name__ == "connection_pool"


def test_a_pool_object_made_by_its_type_has_no_settings():
    pool_type = type(pool[0])
    assert pool_type.__doc__ == type(pool).__doc__
    assert pool_type.__doc__.startswith("SYNTAX\r\n  travo.connection_pool[pool_id]\r\n")
    assert pool_type.__basicsize__ == 32
    lone = pool_type()
    assert lone.id == 0
    for name in ("min_size", "max_size", "lifetime", "validate"):
        with pytest.raises(travo.ProgrammingError,
                           match="^connection_pool object is not initialized$"):
            getattr(lone, name)
        with pytest.raises(travo.ProgrammingError,
                           match="^connection_pool object is not initialized$"):
            setattr(lone, name, 1)
    with pytest.raises(travo.ProgrammingError):
        repr(lone)

    class Derived(pool_type):
        pass
    with pytest.raises(travo.ProgrammingError):
        Derived().max_size


def test_derived_pooling_type_works_like_the_type():
    class Derived(type(pool)):
        pass
    d = Derived()
    d.enabled = True
    d[3].max_size = 4
    assert d.enabled is True and d[3].max_size == 4 and pool[3].max_size == 100


# The interpreter's exit and fork ---------------------------------------------------------------

def run_python(code, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=timeout)


def test_interpreter_exits_cleanly_with_pooling_on():
    code = "\n".join([
        "import travo",
        "travo.connection_pool.enabled = True",
        "travo.connection_pool[3].max_size = 2",
        "travo.connection_pool.validate = True",
        "print(travo.connection_pool.enabled)",
    ])
    result = run_python(code, timeout=30)  # a hang at exit fails here
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_interpreter_exits_cleanly_from_a_thread_and_with_threads_using_the_settings():
    code = "\n".join([
        "import threading, travo",
        "travo.connection_pool.enabled = True",
        "def work(i):",
        "    for j in range(2000):",
        "        travo.connection_pool[i].max_size = j",
        "        assert travo.connection_pool[i].max_size == j",
        "threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]",
        "for t in threads: t.start()",
        "for t in threads: t.join()",
        "print(all(travo.connection_pool[i].max_size == 1999 for i in range(8)))",
        "import sys; sys.exit(0)",
    ])
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_has_the_settings_and_exits_cleanly():
    code = "\n".join([
        "import os, sys, travo",
        "travo.connection_pool.enabled = True",
        "travo.connection_pool[2].max_size = 3",
        "pid = os.fork()",
        "if pid == 0:",
        "    ok = travo.connection_pool.enabled and travo.connection_pool[2].max_size == 3",
        "    travo.connection_pool[2].max_size = 4  # the child's own copy",
        "    sys.stdout.flush()",
        "    sys.exit(0 if ok else 3)",  # through the interpreter's exit, its exit handler too
        "_, status = os.waitpid(pid, 0)",
        "print(os.waitstatus_to_exitcode(status), travo.connection_pool[2].max_size)",
    ])
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "0 3"
