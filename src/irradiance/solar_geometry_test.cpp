/*
 * Checks a compact solar position model and the sensor tilt geometry built on it, from time zone
 * and day of year up to the final angle between sensor normal and sun. The early tables compare
 * the small functions with hand-worked values, one named row per test. The later suites run a set
 * of places and moments through the combined functions and compare the results with each other, so
 * they hold without precomputed angles. The last part rebuilds the sun's position from separate
 * almanac formulas and uses that as the outside reference. Angles are in degrees throughout, with
 * azimuth running clockwise from north.
 */
#include "irradiance/solar_geometry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace rzcal {
namespace {

// Degree versions of sine and cosine, defined here so that the expected normals and the almanac
// reference do not lean on the code under test.
double Sind(double deg) { return std::sin(deg * std::numbers::pi / 180); }
double Cosd(double deg) { return std::cos(deg * std::numbers::pi / 180); }

// Failure messages name the table row instead of dumping its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case structs. The constraint leaves types without a name member to the default printer.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------------------------------------------
// Time zone, zone number and longitude correction.

struct ZoneCase {
  // Becomes the suffix of the test name, so it must be unique within its table and hold only
  // letters, digits and underscores. The other tables follow the same rule.
  std::string name;
  double lat_deg, lon_deg;
  // Either 8, inside the boxes that keep UTC+8, or kTimeZoneFromLongitude, where the zone follows
  // the longitude.
  int time_zone;
  // The 15-degree zone with the nearest meridian, whatever time_zone says: longitude 75 gives 5
  // even where the clock runs on zone 8.
  int longitude_zone;
  // Longitude minus the meridian of the zone in use, for eastern places. At longitude 75 with code
  // 8 that is 75 - 8 * 15 = -45; at 74.9, just outside the box, zone 5 applies and it is 74.9 - 75
  // = -0.1.
  double longitude_correction_deg;
};

class TimeZoneTable : public ::testing::TestWithParam<ZoneCase> {};

// Follows one position through the three helpers and then through SolarPositionAt, which must
// arrive at the same correction by itself.
TEST_P(TimeZoneTable, GivesCodeZoneAndLongitudeCorrection) {
  const ZoneCase& c = GetParam();
  // The computed code, not the expected one, feeds the correction below, so a wrong zone shows up
  // in both checks.
  const int time_zone = TimeZoneCode(c.lat_deg, c.lon_deg);
  EXPECT_EQ(time_zone, c.time_zone);
  EXPECT_EQ(LongitudeZone(c.lon_deg), c.longitude_zone);
  EXPECT_NEAR(LongitudeCorrectionDeg(c.lon_deg, time_zone), c.longitude_correction_deg, 1e-12);
  // Longitude comes first here, while TimeZoneCode takes latitude first. The expected correction
  // depends on the place alone, so one date and time serves all rows.
  EXPECT_NEAR(SolarPositionAt(c.lon_deg, c.lat_deg, 2024, 6, 21, 12, 0, 0).longitude_correction_deg,
              c.longitude_correction_deg, 1e-12);
}

// Rows sit on the box edges and 0.1 degree outside them, which pins the edges as inclusive:
// latitude 17.9 is in, 17.8 is out. The half-way rows pin the rounding: 7.5 goes up to zone 1 and
// -7.5 goes up to zone 0.
INSTANTIATE_TEST_SUITE_P(
    Positions, TimeZoneTable,
    ::testing::Values(ZoneCase{"InsideFirstBox", 30, 120, 8, 8, 0},
                      ZoneCase{"FirstBoxCornerNorthEast", 53, 125, 8, 8, 5},
                      ZoneCase{"FirstBoxCornerSouthWest", 17.9, 75, 8, 5, -45},
                      ZoneCase{"FirstBoxSouthEdgeEast", 17.9, 125, 8, 8, 5},
                      ZoneCase{"SecondBoxCornerSouthEast", 40, 135, 8, 9, 15},
                      ZoneCase{"SecondBoxCornerNorthEast", 53, 135, 8, 9, 15},
                      ZoneCase{"SouthOfFirstBox", 17.8, 100, kTimeZoneFromLongitude, 7, -5},
                      ZoneCase{"NorthOfBoth", 53.1, 120, kTimeZoneFromLongitude, 8, 0},
                      ZoneCase{"WestOfFirstBox", 30, 74.9, kTimeZoneFromLongitude, 5, -0.1},
                      ZoneCase{"SouthOfSecondBox", 39.9, 130, kTimeZoneFromLongitude, 9, -5},
                      ZoneCase{"EastOfSecondBox", 45, 135.1, kTimeZoneFromLongitude, 9, 0.1},
                      ZoneCase{"HalfWayEastGoesToEasternZone", 0, 7.5, kTimeZoneFromLongitude, 1, -7.5},
                      ZoneCase{"JustWestOfHalfWay", 0, 7.49, kTimeZoneFromLongitude, 0, 7.49},
                      ZoneCase{"HalfWayWestGoesToEasternZone", 0, -7.5, kTimeZoneFromLongitude, 0, 7.5},
                      // Western longitudes reverse the difference: zone meridian -105 minus lon -100.
                      ZoneCase{"WesternReversed", 40, -100, kTimeZoneFromLongitude, -7, -5},
                      ZoneCase{"WesternReversedOtherSide", 40, -110, kTimeZoneFromLongitude, -7, 5},
                      ZoneCase{"Greenwich", 51.5, 0, kTimeZoneFromLongitude, 0, 0},
                      ZoneCase{"DateLine", 0, 180, kTimeZoneFromLongitude, 12, 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// Day of year.

struct DayCase {
  std::string name;
  double year, month, day, hour;
  double day_of_year;
};

class DayOfYearTable : public ::testing::TestWithParam<DayCase> {};

// Exact comparison of doubles is right here because day numbers are whole.
TEST_P(DayOfYearTable, CountsFromFirstJanuary) {
  const DayCase& c = GetParam();
  EXPECT_EQ(DayOfYear(c.year, c.month, c.day, c.hour), c.day_of_year);
}

// The rows straddle the end of February, where the leap day enters: 1 March is 31 + 28 + 1 = 60 in
// 2023 and 31 + 29 + 1 = 61 in 2024.
INSTANTIATE_TEST_SUITE_P(
    Dates, DayOfYearTable,
    ::testing::Values(DayCase{"FirstJanuary", 2023, 1, 1, 8, 1}, DayCase{"FirstJanuaryLeapYear", 2024, 1, 1, 8, 1},
                      DayCase{"FirstFebruary", 2023, 2, 1, 8, 32}, DayCase{"LastFebruary", 2023, 2, 28, 8, 59},
                      DayCase{"LeapDay", 2024, 2, 29, 8, 60}, DayCase{"FirstMarch", 2023, 3, 1, 8, 60},
                      DayCase{"FirstMarchLeapYear", 2024, 3, 1, 8, 61}, DayCase{"Solstice", 2023, 6, 21, 8, 172},
                      DayCase{"SolsticeLeapYear", 2024, 6, 21, 8, 173}, DayCase{"LastDay", 2023, 12, 31, 8, 365},
                      DayCase{"LastDayLeapYear", 2024, 12, 31, 8, 366},
                      // The clock hour never moves the date on.
                      DayCase{"LastDayHour31", 2024, 12, 31, 31, 366}, DayCase{"MidnightHour0", 2024, 3, 1, 0, 61},
                      DayCase{"FirstMarch2000", 2000, 3, 1, 8, 61},
                      // Every year divisible by 4 counts as leap, 2100 included.
                      DayCase{"FirstMarch2100CountedAsLeap", 2100, 3, 1, 8, 61}),
    [](const auto& info) { return info.param.name; });

// Walks through each date and lets the chrono calendar count the days.
TEST(DayOfYear, AgreesWithTheCalendarThisCentury) {
  using namespace std::chrono;
  // Within these years "divisible by 4" and the Gregorian leap rule agree. Extending the range to
  // 2100 would fail from 1 March of that year on.
  for (int y = 2001; y <= 2099; ++y) {
    const sys_days new_year{year{y} / January / 1};
    for (sys_days date = new_year; date < sys_days{year{y + 1} / January / 1}; date += days{1}) {
      const year_month_day ymd{date};
      // The difference from New Year is 0 on 1 January, while day numbers start at 1.
      const double expected = static_cast<double>((date - new_year).count()) + 1;
      // Varies the hour with the date, from 8.0625 on day 1 to 30.875 on day 366, to show that
      // neither fractions nor hours past 24 shift the day.
      const double hour = 8 + expected / 16;  // anything from 8 to 30
      const unsigned month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
      // An assertion rather than an expectation, so that one broken rule reports its first date
      // instead of thousands.
      ASSERT_EQ(DayOfYear(y, month, day, hour), expected) << y << "-" << month << "-" << day;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Elevation and azimuth from latitude, declination and hour angle.

struct SkyCase {
  std::string name;
  // The hour angle is negative before noon and positive after it, at 15 degrees an hour.
  double lat_deg, declination_deg, hour_angle_deg;
  double elevation_deg, azimuth_deg;
  // Set per row because the arccosine is steep near 1 and -1: a rounding error of 1e-16 in the
  // cosine can grow to about 1e-8 radian in the azimuth.
  double tolerance_deg;
};

class SunHorizontalCoordinatesTable : public ::testing::TestWithParam<SkyCase> {};

TEST_P(SunHorizontalCoordinatesTable, GivesElevationAndAzimuth) {
  const SkyCase& c = GetParam();
  const HorizontalCoordinates sun = SunHorizontalCoordinates(c.lat_deg, c.declination_deg, c.hour_angle_deg);
  EXPECT_NEAR(sun.elevation_deg, c.elevation_deg, c.tolerance_deg);
  EXPECT_NEAR(sun.azimuth_deg, c.azimuth_deg, c.tolerance_deg);
}

// On the meridian the elevation is 90 - |latitude - declination|: 90 - |40 - 20| = 70 with the sun
// to the south, 90 - |10 - 23| = 77 with it to the north. On the equator at an equinox it drops by
// the hour angle instead, so -30 gives 60.
INSTANTIATE_TEST_SUITE_P(
    Meridian, SunHorizontalCoordinatesTable,
    ::testing::Values(
        // At hour angle 0 the afternoon rule (180 + A') applies: a sun north of the zenith is at 360, not 0.
        SkyCase{"NoonSunSouth", 40, 20, 0, 70, 180, 1e-9}, SkyCase{"NoonSunNorthIs360", 10, 23, 0, 77, 360, 1e-5},
        SkyCase{"JustBeforeNoonSunNorthIs0", 10, 23, -1e-9, 77, 0, 1e-4},
        SkyCase{"SouthernNoonSunNorthIs360", -30, -10, 0, 70, 360, 1e-5},
        SkyCase{"SouthernNoonSunSouth", -30, -40, 0, 80, 180, 1e-5},
        // Equator at an equinox: the sun rises due east and sets due west.
        SkyCase{"EquinoxSunrise", 0, 0, -90, 0, 90, 1e-9}, SkyCase{"EquinoxSunset", 0, 0, 90, 0, 270, 1e-9},
        SkyCase{"EquinoxMorning", 0, 0, -30, 60, 90, 1e-9}),
    [](const auto& info) { return info.param.name; });

TEST(SunHorizontalCoordinates, MorningAndAfternoonMirrorEachOther) {
  // At latitude 35 and declination 12 the sun sets at an hour angle near 99, so the last two
  // values also cover a sun below the horizon.
  for (const double hour_angle_deg : {10.0, 45.0, 100.0, 179.0}) {
    const HorizontalCoordinates morning = SunHorizontalCoordinates(35, 12, -hour_angle_deg);
    const HorizontalCoordinates afternoon = SunHorizontalCoordinates(35, 12, hour_angle_deg);
    EXPECT_LT(morning.azimuth_deg, 180) << hour_angle_deg;
    EXPECT_GT(afternoon.azimuth_deg, 180) << hour_angle_deg;
    EXPECT_NEAR(morning.azimuth_deg + afternoon.azimuth_deg, 360, 1e-9) << hour_angle_deg;
    EXPECT_NEAR(morning.elevation_deg, afternoon.elevation_deg, 1e-12) << hour_angle_deg;
  }
}

// The azimuth cosine divides by cos(elevation) * cos(lat); in the zenith or at a pole the azimuth is
// meaningless, but it must stay a number in range.
TEST(SunHorizontalCoordinates, SunInTheZenithOrAtAPoleStaysFinite) {
  // Latitude equal to declination at hour angle 0 puts the sun exactly overhead.
  for (const double lat_deg : {23.0, -17.3, 0.0, 5.123456789}) {
    const HorizontalCoordinates sun = SunHorizontalCoordinates(lat_deg, lat_deg, 0);
    // One rounding step below 1 in the sine already costs about 8.5e-7 degree here, so this
    // tolerance cannot be made much tighter.
    EXPECT_NEAR(sun.elevation_deg, 90, 1e-6) << lat_deg;
    // These range checks also catch NaN, since a comparison with NaN is false.
    EXPECT_GE(sun.azimuth_deg, 0) << lat_deg;
    EXPECT_LE(sun.azimuth_deg, 360) << lat_deg;
  }
  for (const double lat_deg : {90.0, -90.0}) {
    for (const double hour_angle_deg : {0.0, -37.0, 123.0}) {
      const HorizontalCoordinates sun = SunHorizontalCoordinates(lat_deg, 20, hour_angle_deg);
      // Seen from a pole the sun circles at constant height: the elevation is the declination in
      // the north and its negative in the south, at any hour angle.
      EXPECT_NEAR(sun.elevation_deg, lat_deg > 0 ? 20 : -20, 1e-9) << lat_deg << " " << hour_angle_deg;
      EXPECT_GE(sun.azimuth_deg, 0) << lat_deg << " " << hour_angle_deg;
      EXPECT_LE(sun.azimuth_deg, 360) << lat_deg << " " << hour_angle_deg;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Sensor normal.

struct NormalCase {
  std::string name;
  double yaw_deg, pitch_deg, roll_deg;
  // Unit vector in north, east, down axes; a level sensor looking straight up is therefore (0, 0,
  // -1).
  NedVector normal;
};

class SensorNormalTable : public ::testing::TestWithParam<NormalCase> {};

TEST_P(SensorNormalTable, PointsWhereTheTiltedPlaneFaces) {
  const NormalCase& c = GetParam();
  const NedVector n = SensorNormal(c.yaw_deg, c.pitch_deg, c.roll_deg);
  EXPECT_NEAR(n.north, c.normal.north, 1e-12);
  EXPECT_NEAR(n.east, c.normal.east, 1e-12);
  EXPECT_NEAR(n.down, c.normal.down, 1e-12);
}

// Positive pitch raises the nose, so the plane leans back: at yaw 0 and pitch 30 the normal is
// (-0.5, 0, -0.866). In the last row the roll turns (0, 0, -1) into (0, 1, 0), which lies on the
// pitch axis and so stays put when the pitch follows.
INSTANTIATE_TEST_SUITE_P(Attitudes, SensorNormalTable,
                         ::testing::Values(NormalCase{"Level", 0, 0, 0, {0, 0, -1}},
                                           NormalCase{"YawAloneStaysLevel", 123, 0, 0, {0, 0, -1}},
                                           NormalCase{"PitchYaw0", 0, 30, 0, {-Sind(30), 0, -Cosd(30)}},
                                           NormalCase{"PitchYaw180", 180, 30, 0, {Sind(30), 0, -Cosd(30)}},
                                           NormalCase{"NegativePitchYaw0", 0, -20, 0, {Sind(20), 0, -Cosd(20)}},
                                           NormalCase{"PitchYaw90FacesWest", 90, 30, 0, {0, -Sind(30), -Cosd(30)}},
                                           NormalCase{"RollYaw0FacesEast", 0, 0, 30, {0, Sind(30), -Cosd(30)}},
                                           NormalCase{"RollYaw90FacesSouth", 90, 0, 30, {-Sind(30), 0, -Cosd(30)}},
                                           // Roll acts before pitch: the other order would give (-1, 0, 0).
                                           NormalCase{"QuarterPitchAfterQuarterRoll", 0, 90, 90, {0, 1, 0}}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------------------
// Sensor-sun angle at moments spread over places, seasons and clock hours.

struct Moment {
  std::string name;
  // Longitude precedes latitude, unlike in the case structs above. The rows fill these doubles by
  // position, so a swap would compile silently.
  double lon_deg, lat_deg, year, month, day, hour, minu, sec;
};

// Shared by all SensorSunAngle tests. A new moment must keep the sun more than 10 degrees away
// from both the zenith and the point below the observer, as the tilt test asserts.
const std::vector<Moment> kMoments = {
    {"BeijingSummerNoon", 116.4, 39.9, 2024, 6, 21, 12, 0, 0},
    {"BeijingWinterMorning", 116.4, 39.9, 2023, 12, 21, 9, 15, 30},
    {"HarbinAutumnAfternoon", 126.65, 45.75, 2023, 9, 23, 15, 40, 0},
    {"KunmingSpring", 102.7, 25.0, 2024, 3, 20, 10, 5, 59},
    {"ClockHour27", 116.4, 39.9, 2024, 6, 21, 27, 30, 0},
    {"OutsideTheBoxes", 100, 17.8, 2024, 4, 10, 13, 0, 0},
    {"WesternLongitude", -100, 40, 2024, 8, 1, 14, 0, 0},
    {"SouthernHemisphere", 147.3, -42.9, 2024, 1, 15, 11, 0, 0},
    {"SunBelowHorizon", 116.4, 39.9, 2024, 6, 21, 23, 0, 0},
};

std::string MomentName(const ::testing::TestParamInfo<Moment>& info) { return info.param.name; }

// Keeps the long run of eleven positional doubles in one place; the tests vary only the attitude.
double AngleAt(const Moment& m, double yaw_deg, double pitch_deg, double roll_deg) {
  return Sensor_Sun_Angle_Cal(yaw_deg, pitch_deg, roll_deg, m.lon_deg, m.lat_deg, m.year, m.month, m.day, m.hour,
                              m.minu, m.sec);
}

// Takes the sun from the model itself, so the attitude tests check the geometry and not the
// accuracy of the sun's position.
HorizontalCoordinates SunAt(const Moment& m) {
  return SolarPositionAt(m.lon_deg, m.lat_deg, m.year, m.month, m.day, m.hour, m.minu, m.sec).sun;
}

class SensorSunAngle : public ::testing::TestWithParam<Moment> {};

// A level sensor's normal is the vertical, so the angle passes 90 when the sun is below the
// horizon.
TEST_P(SensorSunAngle, ZeroAttitudeGivesTheZenithAngle) {
  EXPECT_NEAR(AngleAt(GetParam(), 0, 0, 0), 90 - SunAt(GetParam()).elevation_deg, 1e-9);
}

// Tilting the plane by 10 degrees towards the sun takes 10 degrees off the angle, away from it adds 10. Pins the
// frame: nose-down pitch faces the heading, right-wing-down roll faces the right.
TEST_P(SensorSunAngle, TiltTowardsTheSunSubtractsTheTilt) {
  const HorizontalCoordinates sun = SunAt(GetParam());
  const double zenith_deg = 90 - sun.elevation_deg;
  // Adding and subtracting the tilt works only while the normal does not swing past the sun or its
  // opposite point: at a zenith angle of 5, a tilt of 10 towards the sun leaves 5, not -5.
  ASSERT_GT(zenith_deg, 10);
  ASSERT_LT(zenith_deg, 170);
  const double tol = 1e-9;
  EXPECT_NEAR(AngleAt(GetParam(), sun.azimuth_deg, -10, 0), zenith_deg - 10, tol) << "nose down towards the sun";
  EXPECT_NEAR(AngleAt(GetParam(), sun.azimuth_deg, 10, 0), zenith_deg + 10, tol) << "nose up towards the sun";
  // The yaw may leave the range 0 to 360 here, for instance 270 + 180 = 450, so these checks also
  // need any full turn to make no difference.
  EXPECT_NEAR(AngleAt(GetParam(), sun.azimuth_deg + 180, 10, 0), zenith_deg - 10, tol) << "tail towards the sun";
  EXPECT_NEAR(AngleAt(GetParam(), sun.azimuth_deg - 90, 0, 10), zenith_deg - 10, tol) << "sun on the right";
  EXPECT_NEAR(AngleAt(GetParam(), sun.azimuth_deg + 90, 0, 10), zenith_deg + 10, tol) << "sun on the left";
}

// The dot product is 1 up to rounding; it must give 0 degrees, not NaN.
TEST_P(SensorSunAngle, NormalAimedAtTheSunGivesZero) {
  const HorizontalCoordinates sun = SunAt(GetParam());
  // With the heading on the sun, the nose goes down by the zenith angle: elevation 40 needs a
  // pitch of -50. The tolerance is wider than in the tilt test because the arccosine is steep near
  // 1.
  EXPECT_NEAR(AngleAt(GetParam(), sun.azimuth_deg, sun.elevation_deg - 90, 0), 0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Moments, SensorSunAngle, ::testing::ValuesIn(kMoments), MomentName);

// An EXIF hour of 16 to 23 plus 8 reaches the routine as 24 to 31: the day stays, the hour angle passes 180
// and the afternoon azimuth rule applies, so the sun sits where it would at hour - 24 mirrored across the meridian.
TEST(SolarPositionAt, ClockHourPast24IsUsedUnchanged) {
  // On the clock alone the two hour angles are (6.5 - 12) * 15 = -82.5 and (30.5 - 12) * 15 =
  // 277.5, a full turn apart. The elevation therefore agrees, and only the choice of the azimuth
  // rule differs.
  const SolarPosition early = SolarPositionAt(116.4, 39.9, 2024, 6, 21, 6, 30, 0);
  const SolarPosition late = SolarPositionAt(116.4, 39.9, 2024, 6, 21, 30, 30, 0);
  EXPECT_EQ(late.day_of_year, early.day_of_year);
  EXPECT_NEAR(late.true_solar_time_h - early.true_solar_time_h, 24, 1e-12);
  EXPECT_GT(late.hour_angle_deg, 180);
  EXPECT_LT(early.hour_angle_deg, 0);
  EXPECT_NEAR(late.sun.elevation_deg, early.sun.elevation_deg, 1e-9);
  EXPECT_LT(early.sun.azimuth_deg, 180);
  EXPECT_NEAR(late.sun.azimuth_deg, 360 - early.sun.azimuth_deg, 1e-9);
}

// ---------------------------------------------------------------------------------------------------------------
// Independent check of the solar position: the low-precision almanac formulas (mean anomaly and longitude of the
// sun, ecliptic longitude, right ascension, sidereal time; about 0.01 degree this century) from UTC and the
// Gregorian calendar. The compact model keeps within about 0.1 degree in elevation and 0.2 in azimuth.

struct ReferenceSun {
  double elevation_deg, azimuth_deg;
};

// Latitude comes first, the reverse of SolarPositionAt, and the time is UTC, not the clock. At the
// epoch itself d is 0 - 0.5 + 12 / 24 = 0.
ReferenceSun ReferenceSunAt(double lat_deg, double lon_deg, int y, unsigned month, unsigned day, double utc_hours) {
  using namespace std::chrono;
  // Days from the J2000.0 epoch, 1 January 2000 12:00 UTC.
  const double d = static_cast<double>((sys_days{year{y} / month / day} - sys_days{year{2000} / January / 1}).count()) -
                   0.5 + utc_hours / 24;
  // This and the angles below grow without bound and are not reduced to one turn, because they are
  // used only inside sines and cosines.
  const double mean_anomaly_deg = 357.529 + 0.98560028 * d;
  const double mean_longitude_deg = 280.459 + 0.98564736 * d;
  const double ecliptic_longitude_deg =
      mean_longitude_deg + 1.915 * Sind(mean_anomaly_deg) + 0.020 * Sind(2 * mean_anomaly_deg);
  const double obliquity_deg = 23.439 - 0.00000036 * d;
  // The two-argument arctangent keeps the right ascension in the same quadrant as the ecliptic
  // longitude; a plain arctangent would be half a turn off for half the year.
  const double right_ascension_deg =
      std::atan2(Cosd(obliquity_deg) * Sind(ecliptic_longitude_deg), Cosd(ecliptic_longitude_deg)) * 180 /
      std::numbers::pi;
  const double declination_deg = std::asin(Sind(obliquity_deg) * Sind(ecliptic_longitude_deg)) * 180 / std::numbers::pi;
  // In hours, gaining a little over 24 a day because the stars return sooner than the sun. Since d
  // carries the time of day, no separate term for it is needed.
  const double sidereal_time_h = 18.697374558 + 24.06570982441908 * d;
  const double hour_angle_deg = sidereal_time_h * 15 + lon_deg - right_ascension_deg;
  // Up, north and east are the components of a unit vector towards the sun, which avoids the
  // division by cos(elevation) that the model's azimuth needs.
  const double up =
      Sind(lat_deg) * Sind(declination_deg) + Cosd(lat_deg) * Cosd(declination_deg) * Cosd(hour_angle_deg);
  const double north =
      Cosd(lat_deg) * Sind(declination_deg) - Sind(lat_deg) * Cosd(declination_deg) * Cosd(hour_angle_deg);
  // A positive hour angle means the sun is in the west, hence the minus sign.
  const double east = -Cosd(declination_deg) * Sind(hour_angle_deg);
  double azimuth_deg = std::atan2(east, north) * 180 / std::numbers::pi;
  // The arctangent gives -180 to 180, so due west arrives as -90 and becomes 270, matching the
  // model's range.
  if (azimuth_deg < 0) azimuth_deg += 360;
  return {std::asin(up) * 180 / std::numbers::pi, azimuth_deg};
}

struct KnownSun {
  std::string name;
  double lat_deg, lon_deg;
  int year;
  unsigned month, day;
  // Decimal hours on the UTC date given by year, month and day; 2.25 is 02:15.
  double utc_hours;
  bool mirrored;  // clock hour past 24: the afternoon rule puts the morning sun in the west
};

class SolarPositionReference : public ::testing::TestWithParam<KnownSun> {};

// The clock is UTC + 8, as the capture pipeline passes it; all places lie in the UTC+8 boxes.
TEST_P(SolarPositionReference, AgreesWithTheAlmanac) {
  const KnownSun& c = GetParam();
  // May pass 24 on purpose; the date is not moved on. 22.5 becomes 30.5, which splits into hour
  // 30, minute 30, second 0.
  const double clock_hours = c.utc_hours + 8;
  const double hour = std::floor(clock_hours);
  const double minu = std::floor((clock_hours - hour) * 60);
  // Takes whatever the two floors left over, so the three parts still add up to the same moment
  // even if rounding drops a minute.
  const double sec = (clock_hours - hour) * 3600 - minu * 60;
  const SolarPosition model = SolarPositionAt(c.lon_deg, c.lat_deg, c.year, c.month, c.day, hour, minu, sec);
  const ReferenceSun reference = ReferenceSunAt(c.lat_deg, c.lon_deg, c.year, c.month, c.day, c.utc_hours);
  // The limits here are somewhat wider than the usual gap between model and almanac, so a broken
  // term fails while the model's own error passes.
  EXPECT_NEAR(model.sun.elevation_deg, reference.elevation_deg, 0.15);
  // The azimuths are compared without wrapping, so a row with the sun close to due north could
  // miss by nearly 360.
  EXPECT_NEAR(model.sun.azimuth_deg, c.mirrored ? 360 - reference.azimuth_deg : reference.azimuth_deg, 0.3);
  // A mirrored row needs no special case here: for a level sensor the azimuth drops out.
  EXPECT_NEAR(Sensor_Sun_Angle_Cal(0, 0, 0, c.lon_deg, c.lat_deg, c.year, c.month, c.day, hour, minu, sec),
              90 - reference.elevation_deg, 0.15);
}

// Rows spread over seasons and over longitudes from 87.6 to 126.65, where the correction to the
// 120-degree meridian runs from -32.4 to 6.65 degrees, so an error in its sign or size would show.
INSTANTIATE_TEST_SUITE_P(PlacesInUtcPlus8, SolarPositionReference,
                         ::testing::Values(KnownSun{"BeijingSummerSolsticeNoon", 39.9, 116.4, 2024, 6, 21, 4.0, false},
                                           KnownSun{"BeijingEquinoxMorning", 39.9, 116.4, 2024, 3, 20, 1.5, false},
                                           KnownSun{"BeijingEquinoxEvening", 39.9, 116.4, 2024, 3, 20, 9.5, false},
                                           KnownSun{"KunmingWinterAfternoon", 25.05, 102.7, 2023, 12, 21, 8.0, false},
                                           KnownSun{"HarbinAutumnMorning", 45.75, 126.65, 2023, 9, 23, 2.25, false},
                                           KnownSun{"UrumqiJulyAfternoon", 43.8, 87.6, 2024, 7, 15, 9.5, false},
                                           KnownSun{"SanyaMayMorning", 18.25, 109.5, 2024, 5, 1, 1.0, false},
                                           KnownSun{"LhasaFebruaryNoon", 29.65, 91.1, 2023, 2, 10, 6.0, false},
                                           KnownSun{"ShanghaiOctoberMorning", 30, 120, 2025, 10, 1, 0.5, false},
                                           // 06:30 on 21 June in Beijing arrives as clock hour 30 of 20 June.
                                           KnownSun{"BeijingDawnPastClockHour24", 39.9, 116.4, 2024, 6, 20, 22.5,
                                                    true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rzcal
