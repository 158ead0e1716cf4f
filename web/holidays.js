// Holiday logos: the table of holidays and the picker come with the holiday feature.
window.VelkinHolidays = window.VelkinHolidays || { list: [], pick() { return null; } };
