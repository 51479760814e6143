"""Date, Time, Timestamp and the *FromTicks constructors."""

import datetime
import os
import time

import pytest

import travo


def test_date():
    assert travo.Date(2024, 2, 29) == datetime.date(2024, 2, 29)
    assert type(travo.Date(1, 1, 1)) is datetime.date
    with pytest.raises(ValueError):
        travo.Date(2023, 2, 29)
    with pytest.raises(TypeError):
        travo.Date(2024, 1)
    with pytest.raises(TypeError):
        travo.Date("2024", 1, 1)


@pytest.mark.parametrize("seconds,expected", [
    (30.5, datetime.time(10, 20, 30, 500000)),
    (30, datetime.time(10, 20, 30)),
    (0.0000005, datetime.time(10, 20, 0, 0)),      # half a microsecond rounds to even
    (0.0000015, datetime.time(10, 20, 0, 2)),
    (59.999999, datetime.time(10, 20, 59, 999999)),
])
def test_time_splits_seconds_to_microseconds(seconds, expected):
    assert travo.Time(10, 20, seconds) == expected


def test_time_with_tzinfo_and_rounding_past_a_second():
    tz = datetime.timezone(datetime.timedelta(hours=2))
    value = travo.Time(10, 20, 30, tz)
    assert value.tzinfo is tz and value.second == 30
    # The fraction rounds to a whole million microseconds, which datetime.time refuses itself.
    with pytest.raises(ValueError):
        travo.Time(10, 20, 30.9999999)
    with pytest.raises(ValueError):
        travo.Time(24, 0, 0)
    with pytest.raises(TypeError):
        travo.Time(10, 20)


def test_timestamp():
    assert travo.Timestamp(2024, 2, 29) == datetime.datetime(2024, 2, 29, 0, 0, 0)
    assert travo.Timestamp(2024, 2, 29, 13, 14, 15.25) == \
        datetime.datetime(2024, 2, 29, 13, 14, 15, 250000)
    tz = datetime.timezone.utc
    assert travo.Timestamp(2024, 1, 2, 3, 4, 5, tz).tzinfo is tz
    with pytest.raises(ValueError):
        travo.Timestamp(2024, 13, 1)
    with pytest.raises(TypeError):
        travo.Timestamp(2024, 1)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf"), 1e300])
def test_non_finite_seconds_are_programming_errors(value):
    with pytest.raises(travo.ProgrammingError, match="^Invalid floating point operation$"):
        travo.Time(1, 2, value)
    with pytest.raises(travo.ProgrammingError, match="^Invalid floating point operation$"):
        travo.Timestamp(2024, 1, 1, 1, 2, value)


@pytest.fixture
def zone():
    """Sets a POSIX time zone (fixed rules, so every year agrees) for one test."""
    old = os.environ.get("TZ")

    def set_zone(name):
        os.environ["TZ"] = name
        time.tzset()

    yield set_zone
    if old is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = old
    time.tzset()


def ticks(*parts):
    moment = datetime.datetime(*parts, tzinfo=datetime.timezone.utc)
    return (moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)).total_seconds()


def test_from_ticks_in_a_zone_without_daylight_time(zone):
    zone("XXX-1")
    assert travo.TimestampFromTicks(ticks(2024, 1, 15, 12)) == datetime.datetime(2024, 1, 15, 13)
    assert travo.TimeFromTicks(ticks(2024, 1, 15, 12) + 0.25) == datetime.time(13, 0, 0, 250000)
    assert travo.DateFromTicks(ticks(2024, 1, 15, 23, 30)) == datetime.date(2024, 1, 16)


def test_from_ticks_follow_daylight_rules_of_the_moment(zone):
    zone("CET-1CEST,M3.5.0,M10.5.0/3")
    assert travo.TimestampFromTicks(ticks(2024, 7, 1, 10)) == datetime.datetime(2024, 7, 1, 12)
    assert travo.TimestampFromTicks(ticks(2024, 1, 15, 10)) == datetime.datetime(2024, 1, 15, 11)
    # A winter moment just before local midnight stays on its day whatever today's offset is.
    assert travo.DateFromTicks(ticks(2024, 1, 15, 22, 30)) == datetime.date(2024, 1, 15)
    assert travo.DateFromTicks(ticks(2024, 7, 15, 22, 30)) == datetime.date(2024, 7, 16)
    # The spring change: 01:30 UTC on the last Sunday of March is 03:30 local.
    assert travo.TimestampFromTicks(ticks(2024, 3, 31, 1, 30)) == \
        datetime.datetime(2024, 3, 31, 3, 30)


def test_from_ticks_agree_with_datetime_fromtimestamp(zone):
    zone("EST5EDT,M3.2.0,M11.1.0")
    for t in (0, 1.5, 86399.75, 1_700_000_000.123456, -1_000_000.5, 4_102_444_800):
        expected = datetime.datetime.fromtimestamp(t)
        assert travo.TimestampFromTicks(t) == expected, t
        assert travo.DateFromTicks(t) == expected.date(), t
        assert travo.TimeFromTicks(t) == expected.time(), t


def test_from_ticks_before_1602_are_taken_as_local(zone):
    zone("XXX-5")
    assert travo.TimestampFromTicks(ticks(1601, 6, 1, 12)) == datetime.datetime(1601, 6, 1, 12)
    assert travo.TimestampFromTicks(ticks(1602, 6, 1, 12)) == datetime.datetime(1602, 6, 1, 17)


@pytest.mark.parametrize("function", [travo.DateFromTicks, travo.TimeFromTicks,
                                      travo.TimestampFromTicks])
def test_from_ticks_failures(function):
    for value in (float("nan"), float("inf"), 1e300):
        with pytest.raises(travo.ProgrammingError, match="^Invalid floating point operation$"):
            function(value)
    with pytest.raises(TypeError):
        function("0")
    with pytest.raises(TypeError):
        function()


def test_from_ticks_beyond_datetime_range_fail_in_datetime():
    with pytest.raises(ValueError):
        travo.TimestampFromTicks(1e13)
