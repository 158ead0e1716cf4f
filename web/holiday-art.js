// Holiday drawings: filled in with the holiday feature.
window.VelkinHolidayArt = window.VelkinHolidayArt || {};
