#include "irradiance/solar_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rzcal {
namespace {

double Radians(double deg) { return deg * std::numbers::pi / 180; }
double Degrees(double rad) { return rad * 180 / std::numbers::pi; }

// Rounding can push a computed cosine or sine just past +-1 (sun on the meridian or in the zenith, normal
// aimed at the sun), and a division by cos(elevation) * cos(lat) explodes near the zenith or a pole. Any
// value in range is as good as another there, so clamp rather than let asin/acos return NaN.
double ClampUnit(double value) { return std::clamp(value, -1.0, 1.0); }

bool InBox(double lat_deg, double lon_deg, double lat_min, double lat_max, double lon_min, double lon_max) {
  return lat_min <= lat_deg && lat_deg <= lat_max && lon_min <= lon_deg && lon_deg <= lon_max;
}

}  // namespace

int TimeZoneCode(double lat_deg, double lon_deg) {
  if (InBox(lat_deg, lon_deg, 17.9, 53, 75, 125) || InBox(lat_deg, lon_deg, 40, 53, 125, 135)) return 8;
  return kTimeZoneFromLongitude;
}

int LongitudeZone(double lon_deg) { return static_cast<int>(std::floor((lon_deg * 10 - 75) / 150)) + 1; }

double LongitudeCorrectionDeg(double lon_deg, int time_zone) {
  const double meridian_deg = (time_zone == kTimeZoneFromLongitude ? LongitudeZone(lon_deg) : time_zone) * 15.0;
  return lon_deg >= 0 ? lon_deg - meridian_deg : meridian_deg - lon_deg;
}

double DayOfYear(double year, double month, double day, double hour) {
  // Two Julian-day style sums; their hour terms cancel exactly because both sums stay in the same binade.
  const double jd_new_year = std::trunc(365.25 * (year - 1)) + std::trunc(428.4014) + 1 + hour / 24 + 1720981.5;
  const double jd_date =
      month <= 2 ? std::trunc(365.25 * (year - 1)) + std::trunc(30.6001 * (month + 13)) + day + hour / 24 + 1720981.5
                 : std::trunc(365.25 * year) + std::trunc(30.6001 * (month + 1)) + day + hour / 24 + 1720981.5;
  return jd_date - jd_new_year + 1;
}

HorizontalCoordinates SunHorizontalCoordinates(double lat_deg, double declination_deg, double hour_angle_deg) {
  const double lat = Radians(lat_deg);
  const double d = Radians(declination_deg);
  const double w = Radians(hour_angle_deg);
  const double h = std::asin(ClampUnit(std::sin(lat) * std::sin(d) + std::cos(lat) * std::cos(d) * std::cos(w)));
  const double c = ClampUnit((std::sin(h) * std::sin(lat) - std::sin(d)) / std::cos(h) / std::cos(lat));
  const double a_deg = Degrees(std::acos(c));
  return {Degrees(h), hour_angle_deg < 0 ? 180 - a_deg : 180 + a_deg};
}

SolarPosition SolarPositionAt(double lon_deg, double lat_deg, double year, double month, double day, double hour,
                              double minu, double sec) {
  SolarPosition p;
  p.time_zone = TimeZoneCode(lat_deg, lon_deg);
  p.day_of_year = DayOfYear(year, month, day, hour);

  const double n0 = 79.6764 + 0.2422 * (year - 1985) - std::trunc((year - 1985) / 4.0);
  const double t = 2 * std::numbers::pi * (p.day_of_year - n0) / 365.2422;  // day angle, radians
  p.declination_deg = 0.3723 + 23.2567 * std::sin(t) + 0.1149 * std::sin(2 * t) - 0.1712 * std::sin(3 * t) -
                      0.758 * std::cos(t) + 0.3656 * std::cos(2 * t) + 0.0201 * std::cos(3 * t);
  p.longitude_correction_deg = LongitudeCorrectionDeg(lon_deg, p.time_zone);
  p.equation_of_time_min =
      0.0028 - 1.9857 * std::sin(t) + 9.9059 * std::sin(2 * t) - 7.0924 * std::cos(t) - 0.6882 * std::cos(2 * t);
  p.true_solar_time_h =
      hour + minu / 60.0 + sec / 3600.0 + p.longitude_correction_deg / 15 + p.equation_of_time_min / 60.0;
  p.hour_angle_deg = 15.0 * (p.true_solar_time_h - 12);
  p.sun = SunHorizontalCoordinates(lat_deg, p.declination_deg, p.hour_angle_deg);
  return p;
}

NedVector SensorNormal(double yaw_deg, double pitch_deg, double roll_deg) {
  const double y = Radians(yaw_deg), p = Radians(pitch_deg), r = Radians(roll_deg);
  // Closed form of Rz(y) * Ry(p) * Rx(r) * (0, 0, -1); roll acts first, yaw last.
  return {-std::cos(y) * std::sin(p) * std::cos(r) - std::sin(y) * std::sin(r),
          -std::sin(y) * std::sin(p) * std::cos(r) + std::cos(y) * std::sin(r), -std::cos(p) * std::cos(r)};
}

NedVector SunDirection(const HorizontalCoordinates& sun) {
  const double h = Radians(sun.elevation_deg), a = Radians(sun.azimuth_deg);
  return {std::cos(h) * std::cos(a), std::cos(h) * std::sin(a), -std::sin(h)};
}

double Sensor_Sun_Angle_Cal(double Yaw_dls, double Pitch_dls, double Roll_dls, double lon, double lat, double year,
                            double month, double day, double hour, double minu, double sec) {
  const NedVector n = SensorNormal(Yaw_dls, Pitch_dls, Roll_dls);
  const NedVector s = SunDirection(SolarPositionAt(lon, lat, year, month, day, hour, minu, sec).sun);
  return Degrees(std::acos(ClampUnit(n.north * s.north + n.east * s.east + n.down * s.down)));
}

}  // namespace rzcal
