// Phone built-in items: registered with the phone layout.
