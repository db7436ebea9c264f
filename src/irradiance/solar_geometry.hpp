#pragma once

// Position of the sun from a compact empirical model and the angle between the sun and the plane of the
// tilted irradiance sensor. Angles enter and leave in degrees; radians exist only inside the trigonometry.
// Frame: local north-east-down, so "up" is (0, 0, -1).

namespace rzcal {

// Time-zone code for positions outside the two boxes of UTC+8: the zone is then taken from the longitude.
inline constexpr int kTimeZoneFromLongitude = -13;

// 8 for 17.9 <= lat <= 53 and 75 <= lon <= 125, or 40 <= lat <= 53 and 125 <= lon <= 135 (edges
// included); kTimeZoneFromLongitude elsewhere.
int TimeZoneCode(double lat_deg, double lon_deg);

// Number of the 15-degree zone whose central meridian is nearest to lon; half-way belongs to the eastern one
// (7.5 -> 1, -7.5 -> 0).
int LongitudeZone(double lon_deg);

// dLon in degrees. Eastern longitudes: lon minus the zone meridian. Western longitudes: the zone meridian
// minus lon, the reverse sign. The zone meridian is 15 * time_zone, or 15 * LongitudeZone(lon) for
// kTimeZoneFromLongitude.
double LongitudeCorrectionDeg(double lon_deg, int time_zone);

// Ordinal day of the year, 1 for 1 January, every year divisible by 4 counted as leap. The hour never moves
// the day on, even past 24. A whole number held as a double.
double DayOfYear(double year, double month, double day, double hour);

struct HorizontalCoordinates {
  double elevation_deg = 0;  // -90..90
  double azimuth_deg = 0;    // clockwise from north, 0..360; 180 - A' before the meridian, 180 + A' from it on
};

// Elevation and azimuth of the sun from latitude, declination and hour angle (any value, 0 at true noon,
// negative in the morning).
HorizontalCoordinates SunHorizontalCoordinates(double lat_deg, double declination_deg, double hour_angle_deg);

struct SolarPosition {
  int time_zone = 0;       // 8 or kTimeZoneFromLongitude
  double day_of_year = 0;  // 1 for 1 January
  double declination_deg = 0;
  double longitude_correction_deg = 0;  // dLon
  double equation_of_time_min = 0;      // true minus mean solar time
  double true_solar_time_h = 0;         // exceeds 24 when the clock hour does
  double hour_angle_deg = 0;            // 15 * (true solar time - 12)
  HorizontalCoordinates sun;
};

// `hour` is the clock hour as the capture pipeline passes it (EXIF hour + 8), used unchanged even when >= 24.
SolarPosition SolarPositionAt(double lon_deg, double lat_deg, double year, double month, double day, double hour,
                              double minu, double sec);

struct NedVector {
  double north = 0, east = 0, down = 0;
};

// Upward normal of the sensor plane: Rz(yaw) * Ry(pitch) * Rx(roll) * (0, 0, -1). Yaw turns about down,
// pitch about east, roll about north.
NedVector SensorNormal(double yaw_deg, double pitch_deg, double roll_deg);

// Unit vector towards the sun.
NedVector SunDirection(const HorizontalCoordinates& sun);

// Angle in degrees (0..180) between the sensor's upward normal and the sun. With zero attitude this is the
// solar zenith angle, 90 - elevation, the reference for a level sensor. Never NaN for finite inputs: cosines
// pushed past +-1 by rounding, by a sun in the zenith or by a pole are clamped.
double Sensor_Sun_Angle_Cal(double Yaw_dls, double Pitch_dls, double Roll_dls, double lon, double lat, double year,
                            double month, double day, double hour, double minu, double sec);

}  // namespace rzcal
