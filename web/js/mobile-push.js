// Web push on phones: comes with the browser alerts feature.
