// Marks the phone page: the component is made with the phone layout's object.
window.VelkinShell = "mobile";
