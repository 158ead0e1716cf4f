// Phone extension points: the registry comes with the phone layout.
window.VelkinMobile = window.VelkinMobile || { items: {}, register() {} };
